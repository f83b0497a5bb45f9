/*
 * Checks the file system wrapper that lets a single-page application own its routes: a missing
 * name whose last element has no extension is answered with index.html, and other failures pass
 * through. The first tests call Open on the wrapper directly, over a scripted file system that
 * records the names tried. The later ones put the wrapper under the HTTP file server and check the
 * status, body and headers that result, redirects and listings included.
 */
#include "common/fallback.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/http/fileserver.hpp"
#include "platform/http/fileserver_testdir.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::common {
namespace {

namespace http = platform::http;

// A file system that fails named opens with a given kind and records every
// name it was asked for; the rest go to a real directory.
class ScriptedFs final : public http::FileSystem {
 public:
  ScriptedFs(std::shared_ptr<http::FileSystem> real, std::map<std::string, http::FsError::Kind> fail)
      : real_(std::move(real)), fail_(std::move(fail)) {}
  std::expected<std::unique_ptr<http::File>, http::FsError> Open(std::string_view name) override {
    // Recorded before the lookup, so names that are made to fail show up in the list as well.
    opened.emplace_back(name);
    // Names match exactly as passed, leading slash included: the wrapper asks for "/locked" as
    // given, but for its fallback as "index.html".
    if (auto it = fail_.find(std::string(name)); it != fail_.end()) {
      return std::unexpected(http::FsError{it->second, "scripted"});
    }
    return real_->Open(name);
  }
  std::vector<std::string> opened;

 private:
  std::shared_ptr<http::FileSystem> real_;
  std::map<std::string, http::FsError::Kind> fail_;
};

TEST(FallBackWrapper, OpenFallsBackOnlyForMissingNamesWithoutExtension) {
  using Kind = http::FsError::Kind;
  testing::TempTree tree;
  tree.File("index.html", "app");
  tree.File("main.js", "js");
  struct Case {
    std::string name;
    std::string open;
    // No value means that the open must succeed.
    std::optional<Kind> wantError;
    std::string wantFile;  // base name of what was opened
    // The names in the order tried: one entry when the first result stands, two when the wrapper
    // went on to index.html.
    std::vector<std::string> wantOpened;
  };
  const std::vector<Case> cases = {
      {"existing file", "/main.js", std::nullopt, "main.js", {"/main.js"}},
      {"client route", "/users/42", std::nullopt, "index.html", {"/users/42", "index.html"}},
      {"dot in an earlier element",
       "/release-1.2/page",
       std::nullopt,
       "index.html",
       {"/release-1.2/page", "index.html"}},
      {"trailing slash has no extension", "/users/", std::nullopt, "index.html", {"/users/", "index.html"}},
      {"missing with extension", "/gone.js", Kind::NotExist, "", {"/gone.js"}},
      {"extension of the last element", "/page.old", Kind::NotExist, "", {"/page.old"}},
      {"permission is not a miss", "/locked", Kind::Permission, "", {"/locked"}},
      {"other errors pass", "/broken", Kind::Other, "", {"/broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so that opened starts empty and holds this case's names alone.
    auto scripted = std::make_shared<ScriptedFs>(
        http::Dir(tree.Root()),
        std::map<std::string, Kind>{{"/locked", Kind::Permission}, {"/broken", Kind::Other}});
    FallBackWrapper fb(scripted);
    auto f = fb.Open(c.open);
    EXPECT_EQ(scripted->opened, c.wantOpened);
    if (c.wantError) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind, *c.wantError);
      // A failed open has no file to ask for its name.
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ((*f)->Stat()->Name, c.wantFile);
  }
}

TEST(FallBackWrapper, MissingIndexGivesTheSecondError) {
  testing::TempTree tree;
  // The tree is empty, so "/route" fails as NotExist. Kind Other is scripted for index.html alone
  // and can therefore come only from the second open.
  auto scripted = std::make_shared<ScriptedFs>(
      http::Dir(tree.Root()),
      std::map<std::string, http::FsError::Kind>{{"index.html", http::FsError::Kind::Other}});
  auto f = FallBackWrapper(scripted).Open("/route");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, http::FsError::Kind::Other) << "the fallback's own result is returned";
}

// The static application as the route table serves it.
class StaticAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("index.html", "<!doctype html><title>app</title>");
    tree_.File("main.js", "console.log(1)");
    tree_.File("assets/logo.png", "\x89PNG\r\n\x1a\n");
    tree_.Touch("assets");
    server_ = http::FileServer(std::make_shared<FallBackWrapper>(http::Dir(tree_.Root())));
  }
  // Calls the handler directly and returns what it wrote; no socket is involved.
  http::ResponseRecorder Get(const std::string& target) {
    http::Request r = http::NewRequest("GET", target);
    http::ResponseRecorder w;
    server_(w, r);
    return w;
  }
  testing::TempTree tree_;
  http::Handler server_;
};

TEST_F(StaticAppTest, Routes) {
  const std::string app = "<!doctype html><title>app</title>";
  struct Case {
    std::string name;
    std::string target;
    int wantCode;
    std::string wantBody;  // "" with a redirect: not checked
    std::string wantType;
    // Compared in every case, so "" demands that no redirect target is sent.
    std::string wantLocation;
  };
  // The file server's own redirects still apply to a fallback. "/users/42/" opens index.html, a
  // plain file asked for with a trailing slash, and so goes to "../42", which resolves to
  // "/users/42". Names below a file count as missing: "/index.html/x" has no extension at its end
  // and gets the application, while "/main.js/x.png" has one and gets 404.
  const std::vector<Case> cases = {
      {"root", "/", 200, app, "text/html; charset=utf-8", ""},
      {"client route", "/users/42", 200, app, "text/html; charset=utf-8", ""},
      {"client route with slash", "/users/42/", 301, "", "", "../42"},
      {"dotted earlier element", "/release-1.2/page", 200, app, "text/html; charset=utf-8", ""},
      {"missing script", "/main2.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"index.html", "/index.html", 301, "", "", "./"},
      {"script", "/main.js", 200, "console.log(1)", "text/javascript; charset=utf-8", ""},
      {"directory", "/assets", 301, "", "", "assets/"},
      {"path below a file", "/index.html/x", 200, app, "text/html; charset=utf-8", ""},
      {"route below a file with extension", "/main.js/x.png", 404, "404 page not found\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.Code, c.wantCode);
    if (!c.wantBody.empty()) {
      EXPECT_EQ(w.Body, c.wantBody);
    }
    // An empty wantType leaves the header unchecked, as for the redirects.
    if (!c.wantType.empty()) {
      EXPECT_EQ(w.SentHeader.Get("Content-Type"), c.wantType);
    }
    EXPECT_EQ(w.SentHeader.Get("Location"), c.wantLocation);
  }
}

// The directory itself opens, so nothing is missing and the reply is its listing, not the
// application page.
TEST_F(StaticAppTest, DirectoryWithoutIndexIsListed) {
  http::ResponseRecorder w = Get("/assets/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_NE(w.Body.find("<a href=\"logo.png\">logo.png</a>"), std::string::npos) << w.Body;
}

TEST(StaticAppWithoutIndex, RoutesAreMissingAndRootIsListed) {
  testing::TempTree tree;
  tree.File("main.js", "x");
  // With no index.html the fallback fails too, and the route ends as 404. "/" still opens as a
  // directory and is listed.
  http::Handler server = http::FileServer(std::make_shared<FallBackWrapper>(http::Dir(tree.Root())));
  http::Request route = http::NewRequest("GET", "/users/42");
  http::ResponseRecorder w1;
  server(w1, route);
  EXPECT_EQ(w1.Code, 404);
  EXPECT_EQ(w1.Body, "404 page not found\n");
  http::Request root = http::NewRequest("GET", "/");
  http::ResponseRecorder w2;
  server(w2, root);
  EXPECT_EQ(w2.Code, 200);
  EXPECT_NE(w2.Body.find("<a href=\"main.js\">main.js</a>"), std::string::npos) << w2.Body;
}

}  // namespace
}  // namespace tessera::common
