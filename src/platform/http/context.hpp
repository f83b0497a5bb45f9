#pragma once

#include <any>
#include <memory>
#include <typeindex>

namespace tessera::platform::http {

// Context holds request-scoped values. A key is a value of a package's private
// key type, so packages can never read or overwrite each other's entries.
class Context {
 public:
  // WithValue returns a copy of the context in which key holds value; the
  // context itself is left as it is.
  template <class Key>
  [[nodiscard]] Context WithValue(Key key, std::any value) const {
    Context c;
    c.node_ = std::make_shared<const Node>(Node{std::type_index(typeid(Key)), static_cast<long long>(key),
                                                std::move(value), node_});
    return c;
  }

  // Value returns the innermost value stored under key, or nullptr.
  template <class Key>
  [[nodiscard]] const std::any* Value(Key key) const {
    const std::type_index type(typeid(Key));
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->type == type && n->key == static_cast<long long>(key)) return &n->value;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::type_index type;
    long long key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace tessera::platform::http
