#pragma once

// SQLite expressions over JSON texts, shared by the JSON functions and operators and the
// functions in FROM. json and jsonb values are JSON texts inside SQLite; jsonb's own spacing
// and key order are given to them where a result column is jsonb (support/JsonbText.h).

#include "translation/SQLTranslator.h"

#include <string>

namespace quillhaven::translated::jsonsql {

// The JSON text of the value at `path` (an SQL expression giving an SQLite JSON path), as
// the document writes it (numbers keep their digits: 1.50 stays 1.50); NULL when missing.
// json_extract with two paths answers a JSON array of both values written from the
// document's own text, "[v,v]": v is its first half.
inline std::string rawAt(const std::string& doc, const std::string& path) {
    std::string pair = "json_extract(" + doc + ", " + path + ", " + path + ")";
    return "CASE WHEN json_type(" + doc + ", " + path + ") IS NULL THEN NULL ELSE substr(" + pair +
           ", 2, (length(" + pair + ") - 3) / 2) END";
}

// The value at `path` as ->> answers it: strings without their quotes, numbers as written,
// true/false, NULL for JSON null or nothing. An object or array would be owed jsonb's text
// of it, and a number with an exponent its plain digits: both are refused when met.
inline std::string textAt(const std::string& doc, const std::string& path) {
    std::string raw = rawAt(doc, path);
    return "CASE coalesce(json_type(" + doc + ", " + path +
           "), 'missing') WHEN 'missing' THEN NULL WHEN 'null' THEN NULL WHEN 'true' THEN 'true' "
           "WHEN 'false' THEN 'false' WHEN 'text' THEN json_extract(" +
           doc + ", " + path + ") WHEN 'integer' THEN CAST(json_extract(" + doc + ", " + path +
           ") AS TEXT) WHEN 'real' THEN CASE WHEN " + raw + " GLOB '*[eE]*' THEN " +
           TranslatedFailure::raise("0A000", "JSON numbers with exponents are not supported") +
           " ELSE " + raw + " END ELSE " +
           TranslatedFailure::raise("0A000", "text of a JSON object or array is not supported") +
           " END";
}

// A jsonb scalar as jsonb's text writes it ('1', '"a"', 'true'). Objects and arrays would be
// owed jsonb's spacing and key order, and strings with control characters its escapes: both
// are refused when met.
inline std::string scalarText(const std::string& doc) {
    std::string value = "json_extract(" + doc + ", '$')";
    return "CASE WHEN (" + doc + ") IS NULL THEN NULL ELSE CASE json_type(" + doc +
           ") WHEN 'null' THEN 'null' WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN "
           "'integer' THEN CAST(" +
           value + " AS TEXT) WHEN 'real' THEN " + textAt(doc, "'$'") +
           " WHEN 'text' THEN CASE WHEN " + value +
           " GLOB '*[' || char(1) || '-' || char(31) || ']*' THEN " +
           TranslatedFailure::raise(
               "0A000", "text of jsonb strings with control characters is not supported") +
           " ELSE json_quote(" + value + ") END ELSE " +
           TranslatedFailure::raise("0A000", "text of a jsonb object or array is not supported") +
           " END END";
}

// A JSON array of n zeros, "[0,0,0]": the rows json_each counts out for a series.
inline std::string zeros(const std::string& n) {
    return "('[' || substr(replace(hex(zeroblob(max(" + n + ", 0))), '00', ',0'), 2) || ']')";
}

// An SQLite JSON path step for an object's key known when translating; nothing when the
// key holds a double quote, which SQLite's paths cannot spell in every version.
inline bool keyStep(const std::string& key, std::string& step) {
    if (key.find('"') != std::string::npos) return false;
    step = ".\"" + key + "\"";
    return true;
}

} // namespace quillhaven::translated::jsonsql
