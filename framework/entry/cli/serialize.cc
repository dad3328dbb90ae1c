/*
 * Turns value::Value trees into terminal text. renderValue dispatches on category: numbers and
 * text are written directly, lists go to renderArray, and maps go to renderMap; any other value
 * becomes indented JSON. renderArray draws a bordered table for lists of lists or of records.
 * renderMap writes aligned key/value lines when every entry is scalar. Otherwise both fall back to
 * JSON of the whole value. Tables gather cell texts in a pooled arena, measuring each cell's
 * display width before render draws the borders. The public entry points render into a pooled
 * buffer through withPooledBuffer and copy the text out.
 */
#include "framework/entry/cli/serialize.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "framework/entry/cli/text.h"
#include "framework/util/pool/pool.h"
#include "framework/util/value/json.h"

namespace morra::cli {

namespace {

using value::Category;
using value::Value;

const Value& absentValue() {
  // The value is allocated once and never deleted, so references to it outlive every caller.
  static const Value* v = new Value();
  return *v;
}

// Looks through one reference; a reference to nothing reads as absent.
const Value& deref(const Value& v) {
  if (v.category() != Category::kReference) return v;
  const auto& target = v.AsReference();
  // Only one level is followed: a reference to a reference is returned as a reference, which the
  // cell and value renderers then send to JSON.
  return target ? *target : absentValue();
}

// A field with no value reads as absent, which a table cell shows as "<nil>".
const Value& fieldValue(const value::Field& f) { return f.value ? *f.value : absentValue(); }

bool isListLike(const Value& v) {
  auto c = v.category();
  // Byte strings count as list-like, so a byte string among list items selects the list-table
  // path.
  return c == Category::kList || c == Category::kBytes;
}

errors::Error appendIndentedJson(std::string& out, const Value& v) {
  return value::AppendJson(out, v, value::JsonStyle{.indent = true, .escape_html = true});
}

template <class T>
void appendNumber(std::string& out, T v) {
  // 32 characters hold any 64-bit integer in decimal, including its sign.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Returns true only after writing "NaN", "+Inf" or "-Inf"; for finite values it writes nothing and
// returns false.
bool appendSpecialFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    return false;
  }
  return true;
}

void appendPlainFloat(std::string& out, double v) {
  if (appendSpecialFloat(out, v)) return;
  char buf[400];  // the longest fixed form of a double is about 330 characters
  // Fixed form without a precision gives the fewest digits that read back exactly. For example,
  // 1e21 gives "1000000000000000000000" and 0.1f widened to double gives "0.10000000149011612".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <class F>
void appendDefaultFloatOf(std::string& out, F v) {
  char buf[64];
  // The scientific form is produced first only to learn the decimal exponent. For example,
  // 123456.0 gives "1.23456e+05", so its exponent is 5.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exponent = 0;
  // from_chars does not accept a leading '+', so that sign is skipped; a '-' is parsed with the
  // number.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // For example, 1e6 has exponent 6 and stays "1e+06", while 123456.0 is rewritten in fixed form
  // as "123456".
  if (exponent < -4 || exponent >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendDefaultFloat(std::string& out, double v, int bits) {
  if (appendSpecialFloat(out, v)) return;
  if (bits == 32) {
    // Narrowing to float makes the shortest digits those of the 32-bit value, so 0.1f prints "0.1"
    // instead of the double expansion.
    appendDefaultFloatOf(out, static_cast<float>(v));
  } else {
    appendDefaultFloatOf(out, v);
  }
}

// Default text of a scalar (integers, floats, text).
void appendScalarText(std::string& out, const Value& v) {
  // Bools, absent, times and composites append nothing here; callers handle those categories
  // before or instead of this call.
  switch (v.category()) {
    case Category::kInt:
      appendNumber(out, v.AsInt());
      break;
    case Category::kUint:
      appendNumber(out, v.AsUint());
      break;
    case Category::kFloat:
      appendDefaultFloat(out, v.AsFloat(), v.bits());
      break;
    case Category::kText:
      out.append(v.AsText());
      break;
    default:
      break;
  }
}

void appendTwoDigits(std::string& out, unsigned v) {
  // The division and modulo keep only the last two decimal digits of v.
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "2025-03-19 14:05:09" in the time's own zone.
void appendCellTime(std::string& out, const value::Time& t) {
  using namespace std::chrono;
  // The zone offset is added before the split into day and time of day, so the fields are local to
  // the time's zone. Sub-second parts are dropped by the floor.
  auto local = floor<seconds>(t.instant) + seconds(t.utc_offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  int y = static_cast<int>(ymd.year());
  // A negative year gets a leading '-', and the year is written as two zero-padded pairs, so year
  // 5 gives "0005".
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  appendTwoDigits(out, static_cast<unsigned>(y / 100));
  appendTwoDigits(out, static_cast<unsigned>(y % 100));
  out.push_back('-');
  appendTwoDigits(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  appendTwoDigits(out, static_cast<unsigned>(ymd.day()));
  out.push_back(' ');
  appendTwoDigits(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  appendTwoDigits(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  appendTwoDigits(out, static_cast<unsigned>(hms.seconds().count()));
}

// The cell form differs from renderValue. Floats have two decimals, absent is "<nil>", bools and
// times are written as text, and composites become compact JSON.
void appendCell(std::string& out, const Value& raw) {
  const Value& v = deref(raw);
  switch (v.category()) {
    case Category::kAbsent:
      out.append("<nil>");
      break;
    case Category::kBool:
      out.append(v.AsBool() ? "true" : "false");
      break;
    case Category::kInt:
    case Category::kUint:
    case Category::kText:
      appendScalarText(out, v);
      break;
    case Category::kBytes:
      out.append(v.AsText());
      break;
    case Category::kFloat: {
      if (appendSpecialFloat(out, v.AsFloat())) break;
      char buf[400];
      // Precision 2 rounds to two decimals, so 3.14159 gives "3.14" and 2.5f gives "2.50".
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsFloat(), std::chars_format::fixed, 2);
      out.append(buf, r.ptr);
      break;
    }
    case Category::kTime:
      appendCellTime(out, v.AsTime());
      break;
    default: {
      // Lists, maps, records and references to references: compact JSON.
      size_t mark = out.size();
      // On a writer failure, any partial JSON is cut back to the mark and "<nil>" is written in
      // its place.
      if (value::AppendJson(out, v)) {
        out.resize(mark);
        out.append("<nil>");
      }
      break;
    }
  }
}

// Upper-cases each decoded code point with utf8proc. Bytes that do not decode are copied one at a
// time unchanged.
std::string upper(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                              static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    if (n <= 0) {
      out.push_back(name[i++]);
      continue;
    }
    utf8proc_uint8_t enc[4];
    // A UTF-8 encoding takes at most four bytes, which enc holds.
    auto m = utf8proc_encode_char(utf8proc_toupper(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

// A table under construction: every cell's text lives in one arena, so a
// reply of many rows costs a handful of allocations, not one per cell.
class Table {
 public:
  // arena_ binds to the pooled buffer's string. This works because arena_buffer_ is declared first
  // and so is initialised first.
  Table() : arena_buffer_(pool::GetBuffer()), arena_(*arena_buffer_) {}
  ~Table() { pool::PutBuffer(std::move(arena_buffer_)); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void reserve(size_t rows, size_t cells) {
    row_starts_.reserve(rows);
    cells_.reserve(cells);
  }
  // A row is the range of cells_ from its recorded start up to the next row's start, or to the end
  // for the last row.
  void beginRow() { row_starts_.push_back(cells_.size()); }
  void addCell(const Value& v) {
    // The offset is taken before appending so addMeasured can slice out exactly this cell's text.
    size_t offset = arena_.size();
    appendCell(arena_, v);
    addMeasured(offset);
  }
  void addText(std::string_view text) {
    size_t offset = arena_.size();
    arena_.append(text);
    addMeasured(offset);
  }
  void addByte(uint8_t b) {
    size_t offset = arena_.size();
    appendNumber(arena_, static_cast<unsigned>(b));
    addMeasured(offset);
  }
  void render(std::string& out) const;

 private:
  struct Cell {
    size_t offset;
    size_t length;
    size_t width;
  };
  void addMeasured(size_t offset) {
    size_t length = arena_.size() - offset;
    cells_.push_back(
        Cell{offset, length, displayWidth(std::string_view(arena_).substr(offset, length))});
  }

  pool::Buffer arena_buffer_;  // cell texts, back to the pool with the table
  std::string& arena_;
  std::vector<Cell> cells_;
  std::vector<size_t> row_starts_;
};

void Table::render(std::string& out) const {
  size_t rows = row_starts_.size();
  // The last row ends at cells_.size(), since no later start follows it.
  auto rowEnd = [&](size_t r) { return r + 1 < rows ? row_starts_[r + 1] : cells_.size(); };
  size_t columns = 0;
  // The column count is the longest row's length; shorter rows are filled with blank cells.
  for (size_t r = 0; r < rows; ++r) columns = std::max(columns, rowEnd(r) - row_starts_[r]);
  // Every row counts, one-cell rows included, so a table whose rows have a
  // single cell still fits its texts.
  std::vector<size_t> widths(columns, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = row_starts_[r]; i < rowEnd(r); ++i) {
      size_t& w = widths[i - row_starts_[r]];
      w = std::max(w, cells_[i].width);
    }
  }
  // Each column takes "| ", its width and one space, and the line ends with "|\n". This estimate
  // of one line's length only sizes the reserve, which allows for the rows and three borders.
  size_t line = 2;
  for (size_t w : widths) line += w + 3;
  out.reserve(out.size() + (rows + 3) * line + arena_.size());
  printBorder(out, widths);
  for (size_t r = 0; r < rows; ++r) {
    size_t count = rowEnd(r) - row_starts_[r];
    for (size_t c = 0; c < columns; ++c) {
      out.append("| ");
      size_t width = 0;
      if (c < count) {
        const Cell& cell = cells_[row_starts_[r] + c];
        out.append(arena_, cell.offset, cell.length);
        width = cell.width;
      }
      // Padding follows display width, so a two-column character such as 中 counts as two.
      if (width < widths[c]) out.append(widths[c] - width, ' ');
      out.push_back(' ');
    }
    out.append("|\n");
    // The border after the first row sets it off as the heading. With a single row, that border
    // and the closing one sit together.
    if (r == 0) printBorder(out, widths);
  }
  printBorder(out, widths);
}

errors::Error renderArray(std::string& out, const Value::List& items, const Value* whole);
errors::Error renderMap(std::string& out, const Value::Map& entries, const Value* whole);

// Bools, absent values, times and records reach the default case and are written as indented JSON.
errors::Error renderValue(std::string& out, const Value& raw) {
  const Value& v = deref(raw);
  switch (v.category()) {
    case Category::kInt:
    case Category::kUint:
    case Category::kText:
      appendScalarText(out, v);
      return errors::Error();
    case Category::kFloat:
      // Values use the plain float form, unlike map lines, which use the default form.
      appendPlainFloat(out, v.AsFloat());
      return errors::Error();
    case Category::kBytes:
      out.append(v.AsText());
      return errors::Error();
    case Category::kList:
      return renderArray(out, v.AsList(), &v);
    case Category::kMap:
      return renderMap(out, v.AsMap(), &v);
    default:
      return appendIndentedJson(out, v);
  }
}

// JSON of the whole list or map; `whole` is the value itself when the caller
// has it, so it need not be rebuilt.
errors::Error wholeAsJson(std::string& out, const Value* whole, const Value::List* items,
                          const Value::Map* entries) {
  if (whole != nullptr) return appendIndentedJson(out, *whole);
  // Without whole, a list or map Value is built from the items before writing.
  return appendIndentedJson(out, items ? Value::MakeList(*items) : Value::MakeMap(*entries));
}

// Each item becomes one row. A byte-string item becomes one decimal cell per byte, so "AB" gives
// 65 and 66. Returning false, on an item that is neither a list nor bytes or on a nested
// non-scalar element, sends the caller to JSON and leaves the partly filled table unused.
bool buildListTable(Table& table, const Value::List& items) {
  table.reserve(items.size(), 0);
  for (const Value& raw : items) {
    const Value& item = deref(raw);
    table.beginRow();
    if (item.category() == Category::kBytes) {
      for (char b : item.AsText()) table.addByte(static_cast<uint8_t>(b));
      continue;
    }
    if (item.category() != Category::kList) return false;
    for (const Value& element : item.AsList()) {
      const Value& e = deref(element);
      if (!e.IsScalar() && !e.IsAbsent()) return false;
      table.addCell(e);
    }
  }
  return true;
}

// Every item must be a record. The heading is taken from the first record's fields, using the
// display tag when present and the upper-cased name otherwise; an empty tag gives an empty
// heading. Each row's cells are placed by field position.
bool buildRecordTable(Table& table, const Value::List& items) {
  for (const Value& raw : items) {
    if (deref(raw).category() != Category::kRecord) return false;
  }
  // items is not empty here, because renderArray only reaches this function after seeing a record.
  const auto& first = deref(items.front()).AsRecord();
  table.reserve(items.size() + 1, (items.size() + 1) * first.size());
  table.beginRow();
  for (const auto& field : first) {
    table.addText(field.display_tag ? *field.display_tag : upper(field.name));
  }
  for (const Value& raw : items) {
    table.beginRow();
    for (const auto& field : deref(raw).AsRecord()) table.addCell(fieldValue(field));
  }
  return true;
}

errors::Error renderArray(std::string& out, const Value::List& items, const Value* whole) {
  bool all_scalars = true, has_list = false, has_record = false;
  for (const Value& raw : items) {
    const Value& item = deref(raw);
    all_scalars = all_scalars && item.IsScalar();
    has_list = has_list || isListLike(item);
    has_record = has_record || item.category() == Category::kRecord;
  }
  // An empty list counts as all scalars and goes to JSON as "[]". When both lists and records are
  // present, the list-table path is chosen.
  if (!all_scalars && (has_list || has_record)) {
    Table table;
    if (has_list ? buildListTable(table, items) : buildRecordTable(table, items)) {
      table.render(out);
      return errors::Error();
    }
  }
  return wholeAsJson(out, whole, &items, nullptr);
}

errors::Error renderMap(std::string& out, const Value::Map& entries, const Value* whole) {
  for (const auto& [key, val] : entries) {
    // A single non-scalar key or value sends the whole map to JSON.
    if (!deref(key).IsScalar() || !deref(val).IsScalar()) {
      return wholeAsJson(out, whole, nullptr, &entries);
    }
  }
  std::vector<std::pair<std::string, std::string>> lines;
  std::unordered_map<std::string, size_t> seen;
  lines.reserve(entries.size());
  size_t width = 0;
  for (const auto& [key, val] : entries) {
    std::string k, v;
    appendScalarText(k, deref(key));
    appendScalarText(v, deref(val));
    // Keys are compared by their text, so int 1 and text "1" collide. The line keeps the first
    // key's position and takes the later value.
    auto [it, inserted] = seen.emplace(k, lines.size());
    if (!inserted) {  // equal key texts share one line; the later value wins
      lines[it->second].second = std::move(v);
      continue;
    }
    width = std::max(width, displayWidth(k));
    lines.emplace_back(std::move(k), std::move(v));
  }
  for (const auto& [k, v] : lines) {
    // The width comes from the widest distinct key, measured in display columns, plus four.
    appendPadded(out, k, width + 4);
    out.push_back(' ');
    out.append(v);
    out.push_back('\n');
  }
  return errors::Error();
}

// Runs render into a pooled buffer and copies the text out before the
// buffer goes back to the pool.
template <class F>
errors::Result<std::string> withPooledBuffer(F render) {
  pool::Buffer buf = pool::GetBuffer();
  errors::Error err = render(*buf);
  // The text is copied out before the buffer goes back to the pool, where its contents may be
  // reused.
  std::string result = err ? std::string() : std::string(*buf);
  pool::PutBuffer(std::move(buf));
  if (err) return err;
  return result;
}

}  // namespace

errors::Result<std::string> serialize(const Value& v) {
  return withPooledBuffer([&](std::string& out) { return renderValue(out, v); });
}

errors::Result<std::string> serializeArray(const Value::List& items) {
  return withPooledBuffer([&](std::string& out) { return renderArray(out, items, nullptr); });
}

errors::Result<std::string> serializeMap(const Value::Map& entries) {
  return withPooledBuffer([&](std::string& out) { return renderMap(out, entries, nullptr); });
}

// Each cell is written in cell form. The render lambda always returns no error, so value() always
// has a result.
std::string printArray(const std::vector<std::vector<Value>>& rows) {
  Table table;
  for (const auto& row : rows) {
    table.beginRow();
    for (const Value& cell : row) table.addCell(cell);
  }
  auto out = withPooledBuffer([&](std::string& buf) {
    table.render(buf);
    return errors::Error();
  });
  return std::move(out).value();
}

void printBorder(std::string& out, const std::vector<size_t>& widths) {
  for (size_t w : widths) {
    out.push_back('+');
    // Each column gets two more dashes than its width, one for each padding space, so widths {4,
    // 3} give "+------+-----+".
    out.append(w + 2, '-');
  }
  out.append("+\n");
}

std::string toString(const Value& v) {
  std::string out;
  appendCell(out, v);
  return out;
}

std::string formatPlainFloat(double v) {
  std::string out;
  appendPlainFloat(out, v);
  return out;
}

std::string formatDefaultFloat(double v, int bits) {
  std::string out;
  appendDefaultFloat(out, v, bits);
  return out;
}

}  // namespace morra::cli
