#pragma once
// The projects table as the table client asks for it, read without touching
// the database: `select=` columns, the `order=` grammar, `column=eq.value`
// filters, `limit`/`offset`, and the rows of an insert. Every column name
// is checked against the table's own; nothing the client wrote reaches SQL
// except as a bound value.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "answers.hpp"
#include "store.hpp"

namespace localcloud {

// Every column of the table, in the order a row shows them.
const std::vector<std::string>& project_columns();

// `select=a,b` (`*` for all) into known column names; without the parameter,
// every column. Fails with the first unknown name.
std::variant<std::vector<std::string>, std::string> parse_rest_select(const std::optional<std::string>& text);

// `order=term,term...`, each term `column[.asc|.desc][.nullsfirst|.nullslast]`
// on a known column. Descending puts nulls first unless told otherwise, as
// the gateway does. Nothing when any term is not of that form.
std::optional<std::vector<ProjectOrder>> parse_rest_order(const std::string& text);

// The other query parameters as `column=eq.value` filters; the parameters
// this table reads itself (select, order, limit, offset, apikey, columns)
// are passed over.
std::variant<std::vector<ProjectFilter>, Problem> parse_rest_filters(
    const std::multimap<std::string, std::string>& params);

// A `limit` or `offset`: a whole number of at most nine digits.
std::optional<long> parse_rest_count(const std::string& text);

// One row to insert, as the client sent it.
struct NewProject {
  std::string name;
  std::string status = "draft";
};

// An insert's body (one row or an array of rows), with the gateway's answer
// for the first thing wrong in it.
std::variant<std::vector<NewProject>, Problem> parse_new_projects(const nlohmann::json& body);

// A row with the selected columns, as the table client reads it.
nlohmann::json project_json(const ProjectRow& row, const std::vector<std::string>& columns);

}  // namespace localcloud
