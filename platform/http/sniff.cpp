// Content sniffing: the "rules for identifying an unknown MIME type" of the WHATWG MIME Sniffing
// Standard, with the scriptable signatures enabled, over the first 512 bytes of a body.
#include "platform/http/internal/sniff.hpp"

#include <array>
#include <cstdint>

namespace tolvane::http {
namespace {

using Bytes = std::string_view;

constexpr std::size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isTagTerminator(unsigned char c) {
  return c == 0x20 || c == 0x3E;
}

std::size_t skipWhitespace(Bytes data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// An HTML signature at the start of `markup` (the body past its leading whitespace): the letters
// match without regard to case, then a tag-terminating byte.
bool matchesHtml(Bytes markup, Bytes signature) {
  if (markup.size() < signature.size() + 1) return false;
  for (std::size_t k = 0; k < signature.size(); ++k) {
    auto c = static_cast<unsigned char>(markup[k]);
    auto s = static_cast<unsigned char>(signature[k]);
    if (s >= 'A' && s <= 'Z' ? (c & 0xDF) != s : c != s) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(markup[signature.size()]));
}

// A pattern with a mask; '?' in `mask` (as 0x00) lets any byte pass.
bool matchesMasked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    auto m = static_cast<unsigned char>(mask[k]);
    if ((static_cast<unsigned char>(data[k]) & m) != (static_cast<unsigned char>(pattern[k]) & m)) {
      return false;
    }
  }
  return true;
}

struct Exact {
  Bytes Pattern;
  std::string_view Type;
};

struct Masked {
  Bytes Pattern;
  Bytes Mask;
  std::string_view Type;
};

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlSignatures = {"<!DOCTYPE HTML",
                                                              "<HTML",
                                                              "<HEAD",
                                                              "<SCRIPT",
                                                              "<IFRAME",
                                                              "<H1",
                                                              "<DIV",
                                                              "<FONT",
                                                              "<TABLE",
                                                              "<A",
                                                              "<STYLE",
                                                              "<TITLE",
                                                              "<B",
                                                              "<BODY",
                                                              "<BR",
                                                              "<P",
                                                              "<!--"};

// Signatures matched at offset 0, in the order the standard lists them after the text ones.
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    // images
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr Masked kMaskedImage[] = {
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
};

constexpr Exact kExactMedia[] = {
    {".snd"sv, "audio/basic"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
};

constexpr Masked kMaskedMedia[] = {
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Exact kExactFontArchive[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "application/wasm"},
};

std::uint32_t bigEndian32(Bytes data, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(data[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(data[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(data[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(data[at + 3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read + 3 <= boxSize; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// An EBML stream whose DocType element says "webm".
bool isWebm(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t iter = 4;
  while (iter + 1 < data.size() && iter < 38) {
    if (data[iter] == '\x42' && data[iter + 1] == '\x82') {
      iter += 2;
      if (iter >= data.size()) return false;
      // The length of the variable-size integer is given by its first set bit.
      std::size_t numberSize = 1;
      unsigned mask = 0x80;
      auto first = static_cast<unsigned char>(data[iter]);
      while (numberSize < 8 && numberSize < data.size() && (first & mask) == 0) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 >= data.size()) return false;
      std::size_t s = iter;
      while (s < data.size() && data[s] == '\0') ++s;
      return data.substr(s).starts_with("webm");
    }
    ++iter;
  }
  return false;
}

bool hasBinaryDataByte(Bytes data) {
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  Bytes data = body.substr(0, kSniffLength);

  // The HTML and XML signatures follow leading whitespace, and all begin with '<'. No HTML
  // signature goes on with '?', so XML, the replies' usual type, is looked for first.
  if (const Bytes markup = data.substr(skipWhitespace(data)); markup.starts_with('<')) {
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (std::string_view signature : kHtmlSignatures) {
      if (matchesHtml(markup, signature)) return "text/html; charset=utf-8";
    }
  }

  for (const Exact& e : kExact) {
    if (data.starts_with(e.Pattern)) return e.Type;
  }
  for (const Masked& m : kMaskedImage) {
    if (matchesMasked(data, m.Pattern, m.Mask)) return m.Type;
  }
  for (const Masked& m : kMaskedMedia) {
    if (matchesMasked(data, m.Pattern, m.Mask)) return m.Type;
  }
  for (const Exact& e : kExactMedia) {
    if (data.starts_with(e.Pattern)) return e.Type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const Exact& e : kExactFontArchive) {
    if (data.starts_with(e.Pattern)) return e.Type;
  }

  return hasBinaryDataByte(data) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace tolvane::http
