/*
 * Checks how sniffContentType picks a content type from a body's leading bytes. One test runs a
 * table of bodies against their expected types, ending with the plain text and binary fallbacks;
 * the other checks where the inspected window ends. Near misses sit beside several matches, so a
 * signature made too loose fails here as well as one made too strict.
 */
#include "platform/http/internal/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::http {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, Signatures) {
  struct {
    // The s suffix keeps a literal's full length, so bodies with NUL bytes arrive whole. The MP4
    // bodies are split in two because the f of "ftyp" is a hex digit and would be read into the
    // escape before it.
    std::string Body;
    std::string_view Want;
  } cases[] = {
      {"<?xml version=\"1.0\"?><a/>"s, "text/xml; charset=utf-8"},
      {" \t\r\n\f<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"<?XML version=\"1.0\"?>"s, "text/plain; charset=utf-8"},  // case matters for xml
      {"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\">"s, "text/plain; charset=utf-8"},
      {"<plist version=\"1.0\">"s, "text/plain; charset=utf-8"},
      {"<!DOCTYPE html>"s, "text/html; charset=utf-8"},
      {"  <html>"s, "text/html; charset=utf-8"},
      {"<HtMl "s, "text/html; charset=utf-8"},
      {"<html"s, "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<htmlx>"s, "text/plain; charset=utf-8"},
      {"<a href=\"/x\">Moved Permanently</a>.\n\n"s, "text/html; charset=utf-8"},
      {"<br>"s, "text/html; charset=utf-8"},
      {"<p>"s, "text/html; charset=utf-8"},
      {"<!-- c -->"s, "text/html; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {" %PDF-1.7"s, "text/plain; charset=utf-8"},  // no whitespace skipping for PDF
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"BM\x00\x00"s, "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"OggS\0\x02"s, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"wOFF\0\x01"s, "font/woff"},
      {"wOF2\0\x01"s, "font/woff2"},
      {"ttcf\0\x01"s, "font/collection"},
      {"\0\x01\0\0\0\x10"s, "font/ttf"},
      {"OTTO\0\x10"s, "font/otf"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"plain text\r\n"s, "text/plain; charset=utf-8"},
      {"\x1B[0m colour"s, "text/plain; charset=utf-8"},  // ESC is not a binary data byte
      {"text\x01"s, "application/octet-stream"},
      {"\x0B"s, "application/octet-stream"},
      {"\x1F"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Bodies may hold unprintable bytes, so a failing row is named by its printed form.
    SCOPED_TRACE(testing::PrintToString(c.Body));
    EXPECT_EQ(sniffContentType(c.Body), c.Want);
  }
}

TEST(SniffContentType, LooksOnlyAtFirst512Bytes) {
  // These letters fill the window exactly, so the control byte appended at index 512 must go
  // unseen.
  std::string body(512, 'a');
  EXPECT_EQ(sniffContentType(body + "\x01"), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the window, and the same control byte there makes the body
  // binary.
  body[511] = '\x01';
  EXPECT_EQ(sniffContentType(body), "application/octet-stream");
  // Whitespace before an XML marker is skipped, but not past the window: this marker starts at
  // index 600, so only spaces are seen.
  EXPECT_EQ(sniffContentType(std::string(600, ' ') + "<?xml"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tolvane::http
