/*
 * Looks up the media type of a file extension in a table built once, on the first lookup. The
 * table starts from a built-in list, then takes the pairs ParseMimeTypes finds in whichever of
 * four system files can be opened. The first type stored for an extension stays, so the list wins
 * over the files and an earlier file over a later one. Keys are lower-case with a leading dot, and
 * lookups lower the case to match.
 */
#include "platform/http/mime.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace tessera::platform::http {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text is assumed to be UTF-8 unless the type says otherwise.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && lowerAscii(type).find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

using Table = std::unordered_map<std::string, std::string>;

Table loadTable() {
  Table t = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    // try_emplace leaves an existing key alone: a file's "application/javascript js" does not
    // replace the built-in type of ".js".
    for (auto& [ext, type] : ParseMimeTypes(ss.str())) t.try_emplace(ext, withCharset(type));
  }
  return t;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline gives npos: the line is then all that remains, and the emptied
    // text ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !isSpace(line[j])) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    // A type listed without extensions yields no pair.
    if (words.size() < 2 || words[0].find('/') == std::string_view::npos) continue;
    for (std::size_t k = 1; k < words.size(); ++k) {
      std::string_view ext = words[k];
      // "image/png PNG .png" gives ".png" twice, since one leading dot is dropped before the key
      // gets its own; a lone "." is skipped.
      if (ext.starts_with('.')) ext.remove_prefix(1);
      if (ext.empty()) continue;
      std::string key(1, '.');
      key += lowerAscii(ext);
      out.emplace_back(std::move(key), std::string(words[0]));
    }
  }
  return out;
}

std::string TypeByExtension(std::string_view ext) {
  static const Table table = loadTable();
  if (ext.empty()) return {};
  auto it = table.find(lowerAscii(ext));
  return it == table.end() ? std::string{} : it->second;
}

}  // namespace tessera::platform::http
