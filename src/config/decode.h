// Typed reading of a yaml-cpp node tree into configuration records.
//
// Lenient where the configuration is lenient (keys that no field names are
// skipped at every level) and strict where it must be: a value whose type does
// not fit its field, and a setting given twice in one mapping, are errors. Merge
// keys ("<<: *anchor") are expanded; explicit keys win over merged ones.
//
// Every message starts with the line of the offending node and the dotted path
// of the setting, e.g. "line 7: attack.max_keys: cannot use a list as an integer".
// yaml-cpp may throw on malformed trees; callers catch at the module edge
// (LoadFromString). Not thread-safe; one Decoder per parse.
//
// What is skipped is not lost: every key that no field of a record names is
// noted with the nearest field name (Warnings), and readers note values that
// are accepted but probably mistakes (Warn). Keys beginning "x-" are extension
// keys (a place for anchors and notes) and are skipped without a note.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/warnings.h"

namespace velmora::config {

class Decoder {
 public:
  // budget bounds the number of nodes visited, so that a small document whose
  // aliases refer to large subtrees many times cannot take unbounded time.
  explicit Decoder(size_t budget) : budget_(budget) {}

  // The keys known at the top of the document, also those that another
  // decoding pass reads: a top-level key among them is never noted as
  // unknown, and they are the candidates for the nearest name there. When
  // noteOthers is false (a pass that reads a few sections only), no
  // top-level key is noted.
  void SetTopKeys(std::span<const std::string_view> keys, bool noteOthers) {
    topKeys_ = keys;
    noteTop_ = noteOthers;
  }

  // Notes a warning about node n (its line goes with the text).
  void Warn(const YAML::Node& n, std::string text);
  // Notes an unknown key of the mapping at path, with the nearest of known.
  void WarnUnknown(const YAML::Node& key, const std::string& path, std::string_view name,
                   std::span<const std::string_view> known);
  // What was noted so far, in the order the nodes were read: at most
  // kMaxWarnings; Unshown counts the rest (aliases can repeat one mistake
  // very many times).
  static constexpr size_t kMaxWarnings = 100;
  const std::vector<Warning>& Warnings() const { return warnings_; }
  size_t Unshown() const { return unshown_; }

  // Any scalar as its text; null gives "".
  Status Str(const YAML::Node& n, const std::string& path, std::string& out);
  // A plain integer (decimal, 0x hex, 0o octal, 0b binary) or a float with no
  // fraction that fits; null gives 0.
  Status Int(const YAML::Node& n, const std::string& path, int64_t& out);
  // A plain integer or float (including .inf and .nan); null gives 0.
  Status Float(const YAML::Node& n, const std::string& path, double& out);
  // true/false in any of YAML's spellings (also yes/no, on/off); null gives false.
  Status Bool(const YAML::Node& n, const std::string& path, bool& out);
  // An integer in 0..65535; null gives 0.
  Status Port(const YAML::Node& n, const std::string& path, uint16_t& out);

  // A sequence, each element read by elem(node, path, T&); null gives an empty list.
  template <class T, class F>
  Status List(const YAML::Node& n, const std::string& path, std::vector<T>& out, F&& elem) {
    RETURN_IF_ERROR(visit(n, path));
    out.clear();
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return typeError(n, path, "a list");
    size_t i = 0;
    for (const auto& e : n) {
      T v{};
      RETURN_IF_ERROR(elem(e, path + "[" + std::to_string(i) + "]", v));
      out.push_back(std::move(v));
      ++i;
    }
    return {};
  }

  // A mapping with text keys, each value read by value(node, path, T&); every
  // key may appear once. Null gives an empty map.
  template <class T, class F>
  Status Map(const YAML::Node& n, const std::string& path, std::map<std::string, T>& out,
             F&& value) {
    out.clear();
    return Each(n, path,
                [&](const std::string& key, const YAML::Node&, const YAML::Node& v) -> Status {
                  T item{};
                  RETURN_IF_ERROR(value(v, path + "[" + key + "]", item));
                  out.insert_or_assign(key, std::move(item));
                  return {};
                });
  }

  // Calls fn(key, key node, value) for every entry of a mapping, in file
  // order, merged entries last. Every key may appear once. Null has no entries.
  using EntryFn = std::function<Status(const std::string&, const YAML::Node&, const YAML::Node&)>;
  Status Each(const YAML::Node& n, const std::string& path, const EntryFn& fn);

  // A record: the named fields are read by their functions (called with the
  // value node and the field's path); other keys are skipped. A named field may
  // appear once. Null leaves every field as it is.
  struct Field {
    std::string_view key;
    std::function<Status(const YAML::Node&, const std::string&)> decode;
  };
  Status Record(const YAML::Node& n, const std::string& path, std::initializer_list<Field> fields);

  // Joins a parent path and a field name with a dot.
  static std::string Join(const std::string& path, std::string_view key);

 private:
  struct Entry {
    std::string key;
    YAML::Node value;
    YAML::Node keyNode;
  };
  // The entries of a mapping with merge keys expanded; a duplicate of a key for
  // which strict(key) holds is an error.
  Result<std::vector<Entry>> entries(const YAML::Node& n, const std::string& path,
                                     const std::function<bool(std::string_view)>& strict);
  // Adds the entries of n whose keys are not yet present, then those of the
  // mappings it merges; seen holds the mappings already walked.
  Status collect(const YAML::Node& n, const std::string& path,
                 const std::function<bool(std::string_view)>& strict, std::vector<Entry>& out,
                 std::set<std::string>& present, std::vector<YAML::Node>& seen);
  Status visit(const YAML::Node& n, const std::string& path);
  Error errorAt(const YAML::Node& n, const std::string& path, std::string_view problem) const;
  Status typeError(const YAML::Node& n, const std::string& path, std::string_view want) const;

  size_t budget_;
  std::span<const std::string_view> topKeys_;
  bool noteTop_ = true;
  std::vector<Warning> warnings_;
  size_t unshown_ = 0;
};

// The whole content of the file at path; fails with "open <path>: <cause>" or
// "read <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace velmora::config
