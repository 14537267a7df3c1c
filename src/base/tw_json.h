// The one JSON reader and the writer conventions shared by the SFTP client, the
// fake server, the host adapters and the folder-adapter framework.
//
// Always include RapidJSON through this header: it turns the library's
// assertions off (a misuse must never take the host process down) and keeps
// every reader on the one parsing path below.
//
// Reading rules (kept identical everywhere):
// - strict standard JSON: no comments, trailing commas, NaN or trailing text;
// - duplicate member names are kept in order and FindMember returns the first,
//   so the first member of a name counts;
// - integers and reals stay apart: a number without '.', 'e' or 'E' becomes an
//   int64 (with a leading '-') or a uint64, anything else, or an integer that
//   overflows, becomes a double; a real out of range is a parse error.
//   RapidJSON's own number conversion is never used on outside input (it is
//   unpatched against an exponent overflow and is not correctly rounded), so
//   numbers are read as raw text and converted with std::from_chars.
// - inputs are C strings: the length given is strlen, so no embedded NUL.
#pragma once

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ((void)0)
#endif
#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif
// RapidJSON aligns its pool's blocks to 4 bytes where pointers have 32 bits,
// but its values hold 64-bit numbers that 32-bit ARM wants 8-byte aligned
// (a misaligned doubleword access can fault there); align to 8 everywhere.
#ifndef RAPIDJSON_ALIGN
#define RAPIDJSON_ALIGN(x) (((x) + static_cast<size_t>(7u)) & ~static_cast<size_t>(7u))
#endif

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/wipe.h"

namespace tw_json {

// Settings documents carry passwords and private keys, so every block the
// reader and the document take from the heap is zeroed before it goes back.
// Each block keeps its size in a small header because RapidJSON's Free is
// told only the pointer.
class wiping_allocator {
 public:
  static const bool kNeedFree = true;
  void *Malloc(size_t size) {
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - kHeader) return nullptr;
    unsigned char *p = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + kHeader;
  }
  void *Realloc(void *original, size_t original_size, size_t new_size) {
    if (new_size == 0) {
      Free(original);
      return nullptr;
    }
    void *fresh = Malloc(new_size);
    if (!fresh) return nullptr;
    if (original) {
      std::memcpy(fresh, original, original_size < new_size ? original_size : new_size);
      Free(original);
    }
    return fresh;
  }
  static void Free(void *ptr) {
    if (!ptr) return;
    unsigned char *p = static_cast<unsigned char *>(ptr) - kHeader;
    size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    tw_wipe(p, size + kHeader);
    std::free(p);
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps the block aligned as malloc's
};

using Allocator = rapidjson::MemoryPoolAllocator<wiping_allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, wiping_allocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, wiping_allocator>;

// Forwards SAX events to the document; RawNumber is converted here.
class number_filter {
 public:
  explicit number_filter(Document &d) : d_(d) {}
  bool Null() { return d_.Null(); }
  bool Bool(bool b) { return d_.Bool(b); }
  bool Int(int i) { return d_.Int64(i); }
  bool Uint(unsigned u) { return d_.Uint64(u); }
  bool Int64(int64_t i) { return d_.Int64(i); }
  bool Uint64(uint64_t u) { return d_.Uint64(u); }
  bool Double(double v) { return d_.Double(v); }
  bool RawNumber(const char *s, rapidjson::SizeType len, bool) {
    const char *end = s + len;
    bool real = false;
    for (const char *p = s; p < end; ++p)
      if (*p == '.' || *p == 'e' || *p == 'E') real = true;
    if (!real) {
      if (len > 0 && s[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(s, end, v);
        if (r.ec == std::errc() && r.ptr == end) return d_.Int64(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(s, end, v);
        if (r.ec == std::errc() && r.ptr == end) return d_.Uint64(v);
      }
    }
    double v = 0;
    auto r = std::from_chars(s, end, v);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves v unchanged on a range error: tell an overflow
      // (refused, as yyjson refuses an infinite real) from an underflow (zero).
      if (decimal_magnitude(s, end) > 0) return false;
      v = (len > 0 && s[0] == '-') ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    if (!std::isfinite(v)) return false;
    return d_.Double(v);
  }
  bool String(const char *s, rapidjson::SizeType len, bool copy) { return d_.String(s, len, copy); }
  bool StartObject() { return d_.StartObject(); }
  bool Key(const char *s, rapidjson::SizeType len, bool copy) { return d_.Key(s, len, copy); }
  bool EndObject(rapidjson::SizeType n) { return d_.EndObject(n); }
  bool StartArray() { return d_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return d_.EndArray(n); }

 private:
  // Roughly the power of ten of a real's leading digit, enough to tell a
  // number too large for a double from one too small.
  static long decimal_magnitude(const char *s, const char *end) {
    const char *p = s;
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long mag = 0;
    bool seen_nonzero = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (p < end && *p == '.') {
      ++p;
      for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (seen_nonzero) break;
        if (*p != '0') seen_nonzero = true;
        else --mag;
      }
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (p < end && (*p == '-' || *p == '+')) neg = (*p++ == '-');
      long e = 0;
      for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (e < 100000000) e = e * 10 + (*p - '0');
      mag += neg ? -e : e;
    }
    return mag;
  }

  Document &d_;
};

// A string stream that never steps past the terminating NUL. RapidJSON's
// UTF-8 validation takes a multi-byte sequence's continuation bytes without
// looking, so a lead byte just before the end would otherwise read past it.
struct bounded_stream : rapidjson::StringStream {
  using rapidjson::StringStream::StringStream;
  Ch Take() { return *src_ ? *src_++ : '\0'; }
};

// Parses NUL-terminated `text` into `doc`. Returns true on success; on failure
// `doc` is left holding null and false is returned. With `validate_utf8`
// invalid UTF-8 in strings is refused; without it server bytes pass through.
inline bool parse(const char *text, Document &doc, bool validate_utf8) {
  doc.SetNull();
  if (!text) return false;
  bounded_stream ss(text);
  Reader reader;
  bool ok = false;
  auto gen = [&](Document &d) {
    number_filter f(d);
    // Iterative parsing: the recursive parser's stack depth follows the
    // input's nesting, so a deeply nested document would overflow the stack.
    constexpr unsigned base = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult r = validate_utf8 ? reader.Parse<base | rapidjson::kParseValidateEncodingFlag>(ss, f)
                                             : reader.Parse<base>(ss, f);
    ok = !r.IsError();
    return ok;
  };
  doc.Populate(gen);
  if (!ok) {
    doc.SetNull();
    return false;
  }
  return true;
}

// First member named `name` of object `v`, or nullptr (also when `v` is not an object).
inline const Value *member(const Value &v, const char *name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  if (it == v.MemberEnd()) return nullptr;
  return &it->value;
}

inline bool is_integer(const Value &v) { return v.IsInt64() || v.IsUint64(); }

// The low 32 bits of an integer value (as yyjson's uint accessor reads a
// negative integer's two's complement).
inline uint32_t low32(const Value &v) {
  return v.IsUint64() ? (uint32_t)v.GetUint64() : (uint32_t)(uint64_t)v.GetInt64();
}

// How deep wipe_strings descends into nested objects and arrays. Settings
// documents are flat; anything nested deeper is still zeroed by the
// allocator above when the document lets its memory go.
inline constexpr int WIPE_STRINGS_DEPTH = 64;

// Overwrites with zeros, in place, the bytes of every string value in `v`:
// `v` itself when it is a string, and the member values and elements of the
// objects and arrays in it, down to WIPE_STRINGS_DEPTH levels. Member names
// are left as they are, so the document keeps its shape. For documents that
// carry passwords and private keys, wiped before they are released.
inline void wipe_strings(Value &v, int depth = 0) {
  if (v.IsString()) {
    tw_wipe(const_cast<char *>(v.GetString()), v.GetStringLength());
  } else if (depth < WIPE_STRINGS_DEPTH && v.IsObject()) {
    // Counted loops: comparing RapidJSON's member iterators is ambiguous
    // under C++20's rewritten comparisons.
    auto m = v.MemberBegin();
    for (rapidjson::SizeType i = 0, n = v.MemberCount(); i < n; ++i, ++m) wipe_strings(m->value, depth + 1);
  } else if (depth < WIPE_STRINGS_DEPTH && v.IsArray()) {
    for (rapidjson::SizeType i = 0, n = v.Size(); i < n; ++i) wipe_strings(v[i], depth + 1);
  }
}

// Runs wipe_strings on a document or value when the scope ends, on every path.
//   tw_json::Document doc; tw_json::strings_wiper w{doc};
struct strings_wiper {
  Value &v;
  ~strings_wiper() { wipe_strings(v); }
};

// Compact writer into a string buffer.
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, wiping_allocator>;
using Writer = rapidjson::Writer<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, wiping_allocator>;

}  // namespace tw_json
