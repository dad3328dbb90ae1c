// The dynamic value that handlers answer with. It holds every category a
// reply may carry: absent, reference, boolean, signed and unsigned integers
// of 8 to 64 bits, 32- and 64-bit floats, text, byte string, list, map,
// record (named fields in declaration order, each with a JSON name and an
// optional display tag "name") and time with its zone. The HTTP channel
// writes it as JSON; the command channel renders it as terminal text.
//
// Values are immutable once built and cheap to copy (shared storage), so one
// value may be read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morra::value {

class Value;

enum class Category {
  kAbsent,
  kReference,
  kBool,
  kInt,    // signed integer, width in bits()
  kUint,   // unsigned integer, width in bits()
  kFloat,  // 32 or 64 bits, width in bits()
  kText,
  kBytes,
  kList,
  kMap,
  kRecord,
  kTime,
};

// A point in time with the zone it is shown in: the UTC offset in seconds
// and the zone's name ("UTC", "CET", or empty for a plain offset).
struct Time {
  std::chrono::system_clock::time_point instant;
  int32_t utc_offset_seconds = 0;
  std::string zone_name;

  // The current time in the process's local zone.
  static Time Now();
  // An instant shown in the process's local zone.
  static Time Local(std::chrono::system_clock::time_point instant);
  static Time Utc(std::chrono::system_clock::time_point instant);
};

struct Field {
  std::string name;                        // the field's name as declared ("Uptime")
  std::string json_name;                   // its JSON member name ("uptime")
  std::optional<std::string> display_tag;  // the "name" tag, when it has one
  bool omit_empty = false;                 // JSON leaves the member out when its value is empty
  std::shared_ptr<const Value> value;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // entries in no fixed order
  using Record = std::vector<Field>;

  // Absent.
  Value() = default;
  Value(bool b) : repr_(b) {}                                                  // NOLINT
  Value(int8_t v) : repr_(static_cast<int64_t>(v)), bits_(8) {}                // NOLINT
  Value(int16_t v) : repr_(static_cast<int64_t>(v)), bits_(16) {}              // NOLINT
  Value(int32_t v) : repr_(static_cast<int64_t>(v)), bits_(32) {}              // NOLINT
  Value(long v) : repr_(static_cast<int64_t>(v)), bits_(64) {}                 // NOLINT
  Value(long long v) : repr_(static_cast<int64_t>(v)), bits_(64) {}            // NOLINT
  Value(uint8_t v) : repr_(static_cast<uint64_t>(v)), bits_(8) {}              // NOLINT
  Value(uint16_t v) : repr_(static_cast<uint64_t>(v)), bits_(16) {}            // NOLINT
  Value(uint32_t v) : repr_(static_cast<uint64_t>(v)), bits_(32) {}            // NOLINT
  Value(unsigned long v) : repr_(static_cast<uint64_t>(v)), bits_(64) {}       // NOLINT
  Value(unsigned long long v) : repr_(static_cast<uint64_t>(v)), bits_(64) {}  // NOLINT
  Value(float v) : repr_(static_cast<double>(v)), bits_(32) {}                 // NOLINT
  Value(double v) : repr_(v), bits_(64) {}                                     // NOLINT
  Value(std::string v) : repr_(std::move(v)) {}                                // NOLINT
  Value(std::string_view v) : repr_(std::string(v)) {}                         // NOLINT
  Value(const char* v) : repr_(std::string(v)) {}                              // NOLINT
  Value(Time t) : repr_(std::make_shared<const Time>(std::move(t))) {}         // NOLINT

  static Value Bytes(std::string bytes);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  static Value MakeRecord(Record fields);
  // A reference to another value; a null target is a reference to nothing.
  static Value Reference(std::shared_ptr<const Value> target);

  Category category() const;
  // Width in bits of an integer or float; 0 otherwise.
  int bits() const { return bits_; }

  bool IsAbsent() const { return category() == Category::kAbsent; }
  // Integers, floats and text.
  bool IsScalar() const;

  // Accessors; each REQUIRES the matching category.
  bool AsBool() const { return std::get<bool>(repr_); }
  int64_t AsInt() const { return std::get<int64_t>(repr_); }
  uint64_t AsUint() const { return std::get<uint64_t>(repr_); }
  double AsFloat() const { return std::get<double>(repr_); }
  // Text and byte strings.
  const std::string& AsText() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Record& AsRecord() const;
  const Time& AsTime() const;
  // The referred value; null for a reference to nothing.
  const std::shared_ptr<const Value>& AsReference() const;

  // Looks through one reference: the referred value, or this value.
  const Value& Deref() const;
  // Absent, false, zero, or an empty text, byte string, list or map.
  bool IsEmpty() const;

 private:
  struct BytesTag {
    std::string bytes;
  };
  struct RefTag {
    std::shared_ptr<const Value> target;
  };
  using Repr = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                            std::shared_ptr<const BytesTag>, std::shared_ptr<const List>,
                            std::shared_ptr<const Map>, std::shared_ptr<const Record>,
                            std::shared_ptr<const Time>, RefTag>;
  Repr repr_;
  int bits_ = 0;
};

// Builds a record field by field, in declaration order:
//   RecordBuilder().Add("ID", "id", state.id).Add("Uptime", "uptime", up).Build()
class RecordBuilder {
 public:
  RecordBuilder& Add(std::string name, std::string json_name, Value v);
  RecordBuilder& AddTagged(std::string name, std::string json_name, std::string display_tag,
                           Value v);
  // A member JSON leaves out when its value is absent, false, zero or empty.
  RecordBuilder& AddOmitEmpty(std::string name, std::string json_name, Value v);
  Value Build() { return Value::MakeRecord(std::move(fields_)); }

 private:
  Value::Record fields_;
};

// Types convertible to a Value provide `value::Value ToValue(const T&)`
// found by argument-dependent lookup; Of() calls it.
template <class T>
Value Of(const T& v) {
  return ToValue(v);
}

}  // namespace morra::value
