// A small JSON writer for wire records.
//
// Wire records need a fixed member order, per-member omission rules and numbers
// written the way the receiving services expect: floats as the shortest decimal
// text that reads back to the same value (1.0 is written 1, 0.1 as 0.1, 1e21 as
// 1e+21), integers in decimal, times as RFC 3339 texts with up to nine
// fractional digits (trailing zeros dropped) and the zone offset ("Z" for UTC).
// The writer appends compact JSON to a string; the caller decides the member
// order and what to leave out:
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("id").String(id);
//   w.Key("confidence").Float(c);
//   w.EndObject();
//   ASSIGN_OR_RETURN(std::string body, std::move(w).Finish());
//
// Values that JSON cannot carry (NaN and infinite floats, years outside
// 0..9999) make Finish fail with the first such error. Not thread-safe: one
// writer per document.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

namespace velmora {

// Appends s as a JSON string: quotes, \" \\ \b \f \n \r \t, other control
// bytes as \u00XX, U+2028 and U+2029 escaped, invalid UTF-8 bytes replaced by
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal text of a finite v that reads back to v: plain
// notation for magnitudes in [1e-6, 1e21), otherwise exponent notation such as
// 1e+21 or 1.5e-7. Fails (appending nothing) for NaN and infinities with
// "json: unsupported value: NaN" (or +Inf, -Inf).
Status AppendJsonFloat(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; the value call that follows writes its value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A time in the host's local zone, as a JSON string.
  JsonWriter& Time(std::chrono::system_clock::time_point t);
  // A time with the given offset from UTC, as a JSON string.
  JsonWriter& Time(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);
  // Already encoded JSON text, inserted unchanged as one value.
  JsonWriter& Raw(std::string_view json);

  // The first encoding error so far, if any.
  const Status& status() const { return status_; }

  // The document, or the first encoding error.
  Result<std::string> Finish() &&;

 private:
  void beforeValue();
  void fail(Error err);

  std::string out_;
  // One entry per open object or array: true until its first element is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
  Status status_;
};

}  // namespace velmora
