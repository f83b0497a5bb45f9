/*
 * Guesses a MIME type from the first bytes of a body. DetectContentType trims its input to a short
 * window, then tries HTML tags, XML, byte signatures and finally a scan for binary bytes; the
 * first test that succeeds decides. The helpers are stateless predicates over string views, so
 * concurrent calls share nothing mutable. Input that no signature claims still gets a type, so
 * callers have no failure case to handle.
 */
#include "platform/http/sniff.hpp"

#include <array>
#include <cctype>

namespace tessera::platform::http {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }  // tag-terminating byte

// An HTML tag sniffed case-insensitively after leading whitespace and
// followed by a tag-terminating byte.
bool matchHtml(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && isWS(data[i])) ++i;
  data = data.substr(i);
  // The extra byte is the terminator read at the end: "<b" alone fails, while "<b>" matches the
  // tag "<B".
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = data[k];
    // Only positions where the tag has a capital letter are folded, so tags must be written in
    // upper case; a lower-case letter in one would match exactly.
    if (tag[k] >= 'A' && tag[k] <= 'Z') c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  return isTT(data[tag.size()]);
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// Pattern with mask ("\xFF" compares, "\x00" ignores).
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, and the pattern must hold zero wherever the
  // mask does, since the masked data byte is zero there.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::size_t boxSize = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                              (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  // The whole box must lie inside the window. A size of 0 passes this line, but the loop below
  // then has nothing to visit and the result is false.
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart: a box size of 24 checks offsets 8, 16 and 20. Only three bytes
  // are compared, so "mp41" and "mp42" both match.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version field
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // The cut also limits isMP4: a first box of 516 bytes is refused however long the body is.
  if (data.size() > 512) data = data.substr(0, 512);

  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};
  // The order of tags does not matter, as the terminator keeps "<B" from matching "<BODY>".
  for (auto tag : kHtmlTags) {
    if (matchHtml(data, tag)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && isWS(data[i])) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  // Signatures must precede the text scan: "%PDF-" is all printable and could otherwise end as
  // plain text.
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // UTF-16 text usually contains zero bytes, which the final scan would call binary, so the byte
  // order mark has to decide first.
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length keeps the zero bytes; built from the bare literal, this view would be
  // empty and match any input.
  if (startsWith(data, std::string_view("\x00\x00\x01\x00", 4)) || startsWith(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (masked(data, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
             std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14)))
    return "image/webp";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split because "A" is a hex digit and would be read as part of the escape before
  // it.
  if (masked(data, std::string_view("FORM\x00\x00\x00\x00" "AIFF", 12),
             std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "audio/aiff";
  if (startsWith(data, "ID3")) return "audio/mpeg";
  if (startsWith(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (startsWith(data, "MThd\x00\x00\x00\x06")) return "audio/midi";
  if (masked(data, std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12),
             std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "video/avi";
  if (masked(data, std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
             std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "audio/wave";
  if (isMP4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, std::string_view("Rar!\x1A\x07\x00", 7)) || startsWith(data, std::string_view("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  if (startsWith(data, std::string_view("\x00" "asm", 4))) return "application/wasm";

  // Text unless a byte that never occurs in text is present.
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do bytes from 0x80 up,
    // so UTF-8 counts as text. Empty data skips the loop and is plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tessera::platform::http
