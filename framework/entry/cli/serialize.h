// Rendering of reply values as terminal text: scalars as they are, lists of
// scalars as JSON, lists of lists or of records as bordered tables, maps of
// scalars as aligned lines, everything else as indented JSON.
#pragma once

#include <string>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/value/value.h"

namespace morra::cli {

// The reply bytes for a value; fails only when the JSON writer fails (a NaN
// or infinite float inside JSON).
errors::Result<std::string> serialize(const value::Value& v);
errors::Result<std::string> serializeArray(const value::Value::List& items);
errors::Result<std::string> serializeMap(const value::Value::Map& entries);

// A bordered table; the first row is the heading. Columns are as wide as
// their widest cell in display columns.
std::string printArray(const std::vector<std::vector<value::Value>>& rows);
// Appends one border line for the given column widths.
void printBorder(std::string& out, const std::vector<size_t>& widths);
// The text of one table cell.
std::string toString(const value::Value& v);

// Floats as the renderer writes them: plain decimal with the fewest digits
// that read back exactly ("0.1", "1000000", "NaN", "+Inf").
std::string formatPlainFloat(double v);
// The default text form of a float: shortest digits, exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-07").
std::string formatDefaultFloat(double v, int bits);

}  // namespace morra::cli
