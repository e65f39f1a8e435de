/*
 * Turns the projects table's REST query parameters and insert bodies into checked column lists,
 * orderings, equality filters, counts and rows, and turns a stored row back into JSON. Each column
 * name the client gives passes project_column_sql before it is kept. A failure comes back as
 * nothing, as the offending text, or as a Problem carrying the gateway's status, code and message.
 * comma_items splits the select and order lists, and parse_order_term reads one term of an order
 * list.
 */
#include "rest_query.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace localcloud {

using nlohmann::json;

namespace {

// The items of a comma-separated list, each trimmed; one empty item for empty text.
std::vector<std::string> comma_items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // Empty items are kept: "a,,b" gives "a", "", "b", and a trailing comma gives an empty last
    // item.
    items.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Splits on dots: "created_at.desc.nullslast" gives ["created_at", "desc", "nullslast"].
std::optional<ProjectOrder> parse_order_term(const std::string& term) {
  std::vector<std::string> parts;
  std::size_t p = 0;
  for (;;) {
    const auto dot = term.find('.', p);
    parts.push_back(term.substr(p, dot == std::string::npos ? std::string::npos : dot - p));
    if (dot == std::string::npos) break;
    p = dot + 1;
  }
  // The split always yields at least one part, so parts[0] exists; a term with more than three
  // parts fails.
  if (!project_column_sql(parts[0]) || parts.size() > 3) return std::nullopt;
  ProjectOrder order{parts[0], false, false};
  bool nulls_given = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // asc and desc count only directly after the column, so "name.nullsfirst.desc" is rejected; if
    // both null words appear, the later one wins.
    if (parts[i] == "asc" && i == 1) order.descending = false;
    else if (parts[i] == "desc" && i == 1) order.descending = true;
    else if (parts[i] == "nullsfirst") order.nulls_first = true, nulls_given = true;
    else if (parts[i] == "nullslast") order.nulls_first = false, nulls_given = true;
    else return std::nullopt;
  }
  // With no null word, nulls follow the direction: "updated_at.desc" puts nulls first, and "name"
  // puts them last.
  if (!nulls_given) order.nulls_first = order.descending;
  return order;
}

}  // namespace

const std::vector<std::string>& project_columns() {
  static const std::vector<std::string> columns = {"id", "name", "status", "created_at", "updated_at"};
  return columns;
}

std::variant<std::vector<std::string>, std::string> parse_rest_select(const std::optional<std::string>& text) {
  // With no select parameter, the answer is every column.
  if (!text) return project_columns();
  std::vector<std::string> columns;
  for (const auto& item : comma_items(*text)) {
    // "*" appends all five columns wherever it stands, so "id,*" lists id twice.
    if (item == "*") columns.insert(columns.end(), project_columns().begin(), project_columns().end());
    else if (project_column_sql(item)) columns.push_back(item);
    else return item;
  }
  return columns;
}

std::optional<std::vector<ProjectOrder>> parse_rest_order(const std::string& text) {
  std::vector<ProjectOrder> order;
  for (const auto& term : comma_items(text)) {
    const auto parsed = parse_order_term(term);
    // One bad term rejects the whole order list.
    if (!parsed) return std::nullopt;
    order.push_back(*parsed);
  }
  return order;
}

std::variant<std::vector<ProjectFilter>, Problem> parse_rest_filters(
    const std::multimap<std::string, std::string>& params) {
  // Every other parameter must be a column=eq.value filter.
  static const std::set<std::string> kReadByTheTable = {"select", "order", "limit", "offset", "apikey", "columns"};
  std::vector<ProjectFilter> filters;
  for (const auto& [name, value] : params) {
    if (kReadByTheTable.count(name)) continue;
    if (!project_column_sql(name) || value.rfind("eq.", 0) != 0)
      return Problem{400, "PGRST100", "failed to parse filter (" + name + "=" + value + ")", json::object(),
                     "Only equality filters on the projects columns are supported"};
    // Drops the "eq." prefix: "status=eq.draft" filters on status equal to "draft".
    filters.push_back({name, value.substr(3)});
  }
  return filters;
}

std::optional<long> parse_rest_count(const std::string& text) {
  // Nine digits is at most 999999999, which fits in a long, so from_chars cannot overflow; leading
  // zeros pass.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  long count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

std::variant<std::vector<NewProject>, Problem> parse_new_projects(const json& body) {
  const Problem invalid_json{400, "PGRST102", "Empty or invalid json"};
  if (body.is_discarded() || !(body.is_object() || body.is_array())) return invalid_json;
  const Problem not_text{400, "22P02", "invalid input syntax for type text"};
  std::vector<NewProject> rows;
  // A single object is read as a one-row array; an empty array gives no rows.
  for (const auto& item : body.is_array() ? body : json::array({body})) {
    if (!item.is_object()) return invalid_json;
    // Unknown keys are checked before name, so an extra key is reported even when name is missing.
    for (const auto& [key, value] : item.items())
      if (key != "name" && key != "status")
        return Problem{400, "PGRST204", "Could not find the '" + key + "' column of 'projects' in the schema cache"};
    if (!item.contains("name") || item["name"].is_null())
      return Problem{400, "23502",
                     "null value in column \"name\" of relation \"projects\" violates not-null constraint"};
    if (!item["name"].is_string()) return not_text;
    NewProject row;
    row.name = item["name"].get<std::string>();
    // Without status, the row keeps its "draft" default.
    if (item.contains("status")) {
      if (!item["status"].is_string()) return not_text;
      row.status = item["status"].get<std::string>();
    }
    rows.push_back(row);
  }
  return rows;
}

json project_json(const ProjectRow& row, const std::vector<std::string>& columns) {
  json out = json::object();
  // Names outside the five columns add nothing to the output.
  for (const auto& c : columns) {
    if (c == "id") out["id"] = row.id;
    else if (c == "name") out["name"] = row.name;
    else if (c == "status") out["status"] = row.status;
    else if (c == "created_at") out["created_at"] = row.created_at;
    else if (c == "updated_at") out["updated_at"] = row.updated_at;
  }
  return out;
}

}  // namespace localcloud
