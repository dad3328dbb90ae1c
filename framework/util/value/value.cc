/*
 * Builds and reads Value. Byte strings, containers and times sit behind shared pointers to const
 * data, so copies share storage, while scalars and text are held directly in the variant.
 * category() translates the variant index into a Category, and IsEmpty, which omit-empty fields
 * rely on, is built on the accessors.
 */
#include "framework/util/value/value.h"

#include <ctime>

namespace morra::value {

namespace {

// Fills a Time for an instant. In the local case, localtime_r supplies both the offset (tm_gmtoff)
// and the zone abbreviation; UTC is fixed at offset 0. The stored instant keeps its full
// precision, and secs only selects the zone rule.
Time InZone(std::chrono::system_clock::time_point instant, bool local) {
  Time t;
  t.instant = instant;
  // Example: 1.5 s before 1970 gives -1 here, which lies after the instant, so the next step
  // lowers it to -2.
  std::time_t secs = std::chrono::system_clock::to_time_t(instant);
  // to_time_t truncates toward zero for instants before 1970; floor instead.
  if (std::chrono::system_clock::from_time_t(secs) > instant) --secs;
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
    t.utc_offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    t.zone_name = tm.tm_zone ? tm.tm_zone : "";
  } else {
    t.utc_offset_seconds = 0;
    t.zone_name = "UTC";
  }
  return t;
}

}  // namespace

Time Time::Now() { return InZone(std::chrono::system_clock::now(), true); }
Time Time::Local(std::chrono::system_clock::time_point instant) { return InZone(instant, true); }
Time Time::Utc(std::chrono::system_clock::time_point instant) { return InZone(instant, false); }

Value Value::Bytes(std::string bytes) {
  Value v;
  // The BytesTag wrapper gives byte strings a variant alternative separate from text, so they
  // report kBytes.
  v.repr_ = std::make_shared<const BytesTag>(BytesTag{std::move(bytes)});
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.repr_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.repr_ = std::make_shared<const Map>(std::move(entries));
  return v;
}

Value Value::MakeRecord(Record fields) {
  Value v;
  v.repr_ = std::make_shared<const Record>(std::move(fields));
  return v;
}

Value Value::Reference(std::shared_ptr<const Value> target) {
  Value v;
  v.repr_ = RefTag{std::move(target)};
  return v;
}

// The Category enum lists kReference second, while RefTag is the last variant alternative. The
// index therefore cannot be cast directly, and this switch must follow the order of Repr.
Category Value::category() const {
  switch (repr_.index()) {
    case 0:
      return Category::kAbsent;
    case 1:
      return Category::kBool;
    case 2:
      return Category::kInt;
    case 3:
      return Category::kUint;
    case 4:
      return Category::kFloat;
    case 5:
      return Category::kText;
    case 6:
      return Category::kBytes;
    case 7:
      return Category::kList;
    case 8:
      return Category::kMap;
    case 9:
      return Category::kRecord;
    case 10:
      return Category::kTime;
    default:
      return Category::kReference;
  }
}

bool Value::IsScalar() const {
  switch (category()) {
    case Category::kInt:
    case Category::kUint:
    case Category::kFloat:
    case Category::kText:
      return true;
    default:
      return false;
  }
}

// Byte strings are tried first. For any category other than text or bytes, std::get throws
// std::bad_variant_access.
const std::string& Value::AsText() const {
  if (auto* b = std::get_if<std::shared_ptr<const BytesTag>>(&repr_)) return (*b)->bytes;
  return std::get<std::string>(repr_);
}

const Value::List& Value::AsList() const { return *std::get<std::shared_ptr<const List>>(repr_); }
const Value::Map& Value::AsMap() const { return *std::get<std::shared_ptr<const Map>>(repr_); }
const Value::Record& Value::AsRecord() const {
  return *std::get<std::shared_ptr<const Record>>(repr_);
}
const Time& Value::AsTime() const { return *std::get<std::shared_ptr<const Time>>(repr_); }
const std::shared_ptr<const Value>& Value::AsReference() const {
  return std::get<RefTag>(repr_).target;
}

// Only one level is followed, and a null reference returns itself.
const Value& Value::Deref() const {
  if (auto* r = std::get_if<RefTag>(&repr_)) {
    if (r->target) return *r->target;
  }
  return *this;
}

// Records and times are never empty. A reference is empty only when it is null, not when its
// target is empty. -0.0 equals 0, so it counts as empty.
bool Value::IsEmpty() const {
  switch (category()) {
    case Category::kAbsent:
      return true;
    case Category::kBool:
      return !AsBool();
    case Category::kInt:
      return AsInt() == 0;
    case Category::kUint:
      return AsUint() == 0;
    case Category::kFloat:
      return AsFloat() == 0;
    case Category::kText:
    case Category::kBytes:
      return AsText().empty();
    case Category::kList:
      return AsList().empty();
    case Category::kMap:
      return AsMap().empty();
    case Category::kReference:
      return AsReference() == nullptr;
    default:
      return false;
  }
}

// Each value gets its own shared pointer, which every copy of the built record shares.
RecordBuilder& RecordBuilder::Add(std::string name, std::string json_name, Value v) {
  fields_.push_back(Field{std::move(name), std::move(json_name), std::nullopt, false,
                          std::make_shared<const Value>(std::move(v))});
  return *this;
}

RecordBuilder& RecordBuilder::AddTagged(std::string name, std::string json_name,
                                        std::string display_tag, Value v) {
  fields_.push_back(Field{std::move(name), std::move(json_name), std::move(display_tag), false,
                          std::make_shared<const Value>(std::move(v))});
  return *this;
}

// This differs from Add only by setting omit_empty, which the JSON writer reads.
RecordBuilder& RecordBuilder::AddOmitEmpty(std::string name, std::string json_name, Value v) {
  fields_.push_back(Field{std::move(name), std::move(json_name), std::nullopt, true,
                          std::make_shared<const Value>(std::move(v))});
  return *this;
}

}  // namespace morra::value
