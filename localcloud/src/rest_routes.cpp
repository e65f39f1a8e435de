// The projects table (/rest/v1/projects) in the database gateway's shapes:
// each user sees and adds only their own rows.
#include "rest_query.hpp"
#include "service.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

// Maps each bearer failure to a 401 in the gateway's error shape. A missing, invalid or public-key
// token gets the same invalid-signature answer, so only an expired token or an ended session is
// told apart.
void bearer_rest_error(httplib::Response& res, BearerProblem problem) {
  switch (problem) {
    case BearerProblem::expired: return rest_error(res, 401, "PGRST303", "JWT expired");
    case BearerProblem::session_gone: return rest_error(res, 401, "PGRST301", "The session of this token has ended");
    case BearerProblem::missing:
    case BearerProblem::invalid:
    case BearerProblem::public_key: return rest_error(res, 401, "PGRST301", "JWSError JWSInvalidSignature");
  }
}

// Tells an absent query parameter (nullopt) apart from one given empty, which get_param_value
// alone does not.
std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

// The `select=` columns, or the gateway's answer for an unknown one.
std::variant<std::vector<std::string>, Problem> selected_columns(const httplib::Request& req) {
  // parse_rest_select returns either the column list or the one name it refused. That name goes
  // into the message, so a string alternative holding colour answers "column projects.colour does
  // not exist".
  auto selected = parse_rest_select(param(req, "select"));
  if (const auto* bad = std::get_if<std::string>(&selected))
    return Problem{400, "42703", "column projects." + *bad + " does not exist"};
  return std::get<std::vector<std::string>>(std::move(selected));
}

}  // namespace

void Service::list_projects(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) {
    // Without a user every row is hidden, as the row rules of the table say.
    if (*problem == BearerProblem::public_key || *problem == BearerProblem::missing)
      return send_json(res, 200, json::array());
    // Expired, invalid or ended-session tokens still answer 401 here.
    return bearer_rest_error(res, *problem);
  }
  // Columns, order, filters and counts are all parsed before the store is touched, so a malformed
  // request answers 400 without running any query.
  const auto columns = selected_columns(req);
  if (const auto* problem = std::get_if<Problem>(&columns)) return answer_rest(res, *problem);
  std::vector<ProjectOrder> order;
  if (const auto text = param(req, "order")) {
    auto parsed = parse_rest_order(*text);
    // An order that cannot be parsed echoes its raw text back in the message.
    if (!parsed) return rest_error(res, 400, "PGRST100", "failed to parse order (" + *text + ")");
    order = std::move(*parsed);
  }
  const auto filters = parse_rest_filters(req.params);
  if (const auto* problem = std::get_if<Problem>(&filters)) return answer_rest(res, *problem);
  // counts_read starts true and is and-ed with each parsed count, so one bad limit or offset fails
  // the request. An absent parameter leaves the flag as it is and yields nullopt, which the store
  // turns into no limit or an offset of 0.
  bool counts_read = true;
  auto count_of = [&](const char* name) -> std::optional<long> {
    const auto text = param(req, name);
    if (!text) return std::nullopt;
    const auto count = parse_rest_count(*text);
    counts_read = counts_read && count.has_value();
    return count;
  };
  const auto limit = count_of("limit");
  const auto offset = count_of("offset");
  if (!counts_read) return rest_error(res, 400, "PGRST100", "limit and offset must be whole numbers");

  // The caller's user id scopes the query, so filters only narrow within the caller's own rows.
  // The std::get calls cannot throw because each alternative was checked above. The store can
  // still refuse a column, which is answered as 400 with its message.
  auto rows = store_.list_projects(std::get<Caller>(caller).user_id, std::get<std::vector<ProjectFilter>>(filters),
                                   order, limit, offset);
  if (!rows) return rest_error(res, 400, "PGRST100", rows.error());
  json out = json::array();
  // project_json trims each row to the selected columns.
  for (const auto& row : rows.value()) out.push_back(project_json(row, std::get<std::vector<std::string>>(columns)));
  send_json(res, 200, out);
}

void Service::insert_projects(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) {
    // Without a user, an insert is refused with 401, as the table's row rules would refuse it,
    // rather than getting an empty success.
    if (*problem == BearerProblem::public_key || *problem == BearerProblem::missing)
      return rest_error(res, 401, "42501", "new row violates row-level security policy for table \"projects\"");
    return bearer_rest_error(res, *problem);
  }
  // The body is parsed and validated before the column selection and before any storage.
  const auto rows = parse_new_projects(parse_body(req.body));
  if (const auto* problem = std::get_if<Problem>(&rows)) return answer_rest(res, *problem);
  const auto columns = selected_columns(req);
  if (const auto* problem = std::get_if<Problem>(&columns)) return answer_rest(res, *problem);

  // Every row of one request is stored, or none is.
  json out = json::array();
  std::string problem;
  // When the lambda returns false, commit rolls back and reports declined. problem keeps the
  // store's message so the 400 can carry it.
  const auto commit = store_.commit([&] {
    for (const auto& row : std::get<std::vector<NewProject>>(rows)) {
      auto stored = store_.insert_project(std::get<Caller>(caller).user_id, row.name, row.status);
      if (!stored) {
        problem = stored.error();
        return false;
      }
      out.push_back(project_json(stored.value(), std::get<std::vector<std::string>>(columns)));
    }
    return true;
  });
  if (storage_refused(commit, res)) return;
  // After storage_refused, the only outcome left here is declined. If no message was kept, the
  // generic text is used.
  if (commit != Store::Commit::done)
    return rest_error(res, 400, "23000", problem.empty() ? "cannot store the projects" : problem);
  // The status is 201 even without a body. Rows are echoed only when the Prefer header contains
  // return=representation; otherwise the body stays empty.
  res.status = 201;
  if (req.get_header_value("Prefer").find("return=representation") != std::string::npos) send_json(res, 201, out);
}

}  // namespace localcloud
