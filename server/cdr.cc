// Call-record processing: a call id from "call:cdr:generated" ends in a
// hang-up notification, or, for an unanswered call with the analysis
// enabled, in a no-answer analysis job (and a notification when that fails).
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "framework/pkg/log/logger.h"
#include "framework/util/env/env.h"
#include "framework/util/fetch/fetch.h"
#include "server/server.h"

namespace morra::server {

using errors::Error;
using errors::Result;
using std::chrono::seconds;

// Reads an optional sign and decimal digits. Empty text, a bare sign or any other character gives
// 0, and out-of-range values clamp: "abc" gives 0, and "99999999999999999999" gives INT64_MAX.
int64_t parseClampedInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulates as a negative number, whose range is the larger one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : text) {
    int digit = c - '0';
    // Stops before v * 10 - digit would fall below kMin. Because division truncates toward zero,
    // (kMin + digit) / 10 is the lowest v that still fits.
    if (v < (kMin + digit) / 10) return negative ? kMin : kMax;
    v = v * 10 - digit;
  }
  if (negative) return v;
  // A positive 9223372036854775808 accumulates to kMin, which has no positive counterpart, so it
  // clamps to kMax.
  return v == kMin ? kMax : -v;
}

// Splits on every '-' and requires exactly seven fields, ignoring the first. Example:
// "x-r1-2-0-0-0-" gives AltName "r1", Kind 2, Answered 0, RingDuration 0, OtherCount 0, and an
// empty OtherRecord from the trailing dash. A dash inside a field shifts the count, so the
// eight-field "x-r1-2-0-0-0-o-9" is rejected.
bool parseCallDetail(const std::string& id, std::string_view text, CallDetail* d) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t dash = text.find('-', start);
    // When no dash is left, npos as the length takes the rest of the text.
    fields.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (fields.size() != 7) return false;
  d->ID = id;
  d->AltName = std::string(fields[1]);
  d->Kind = parseClampedInt(fields[2]);
  d->Answered = parseClampedInt(fields[3]);
  d->RingDuration = parseClampedInt(fields[4]);
  d->OtherCount = parseClampedInt(fields[5]);
  d->OtherRecord = std::string(fields[6]);
  return true;
}

// The order of the fields here is the member order of the job request body.
value::Value ToValue(const AsrRequest& r) {
  return value::RecordBuilder()
      .Add("ID", "id", r.ID)
      .Add("Domain", "domain", r.Domain)
      .Add("Database", "database", r.Database)
      .Add("Filename", "filename", r.Filename)
      .Add("Pushed", "pushed", r.Pushed)
      .Build();
}

// A body of only whitespace is reported as "EOF". Only one value is read, so trailing text is
// accepted. The value must be an object; a missing code keeps the AsrResponse default, and a
// missing or null reason leaves Reason unchanged.
Result<AsrResponse> decodeAsrResponse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
  nlohmann::json j;
  try {
    // Reads one JSON value from the front; whatever follows it is not read.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into AsrResponse");
  }
  AsrResponse r;
  if (auto code = j.find("code"); code != j.end()) {
    // nlohmann stores non-negative integers as unsigned, so those are accepted up to INT64_MAX.
    // Anything else fails: 1.5 gives "cannot unmarshal number", and "0" gives "cannot unmarshal
    // string".
    if (code->is_number_integer() && !code->is_number_unsigned()) {
      r.Code = code->get<int64_t>();
    } else if (code->is_number_unsigned() &&
               code->get<uint64_t>() <=
                   static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      r.Code = static_cast<int64_t>(code->get<uint64_t>());
    } else {
      return Error(std::string("json: cannot unmarshal ") + code->type_name() +
                   " into AsrResponse.code of type int64");
    }
  }
  if (auto reason = j.find("reason"); reason != j.end() && !reason->is_null()) {
    if (!reason->is_string()) {
      return Error(std::string("json: cannot unmarshal ") + reason->type_name() +
                   " into AsrResponse.reason of type string");
    }
    r.Reason = reason->get<std::string>();
  }
  return r;
}

// A colon marks an IPv6 literal, which is bracketed so the port stays separable: "::1" with port
// 6087 gives "[::1]:6087".
std::string jobAddress(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

namespace {

// Cancels a derived context when the scope ends, on every path.
struct CancelOnExit {
  sync::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// True for anything stat can reach, not only regular files.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A recording's file name made from a call id or an alternative name. A
// stem with a "/" in it would reach outside the folder: it names no file.
std::optional<std::string> RecordingPath(const std::string& folder, const std::string& stem,
                                         const std::string& suffix) {
  std::string path = JoinPath({folder, stem + suffix});
  if (stem.find('/') != std::string::npos) return std::nullopt;
  return path;
}

// The call's time from its id (seconds since 1970 when the id reads as an
// integer), else now.
std::chrono::system_clock::time_point CallTime(const std::string& id) {
  int64_t secs = 0;
  // Beyond about the year 2262 a time no longer fits the clock's type.
  constexpr int64_t kLimit = 9'000'000'000;
  if (env::ParseInt64(id, &secs) && secs > -kLimit && secs < kLimit) {
    return std::chrono::system_clock::time_point(seconds(secs));
  }
  return std::chrono::system_clock::now();
}

}  // namespace

// Runs under one 10-second limit derived from w. Every exit sends the hang-up notification except
// the multi-recording skip and a successful commit. A job is tried only when Answered < 1, Kind is
// 2 and the setting is on. A non-numeric answered field reads as 0 and so counts as unanswered.
void Server::cdrLogProcess(const sync::Context& w, const std::string& id) {
  auto [ctx, cancel] = sync::WithTimeout(w, seconds(10));
  CancelOnExit cancel_on_exit{cancel};
  log::Debugf("CALL (%s): start processing", id);

  auto detail_text = redis_->Get(ctx, "call:cdr:detail:" + id);
  if (!detail_text.ok()) {
    log::Warnf("CALL (%s): get redis detail error: %s", id, detail_text.error());
    cdrLogPush(ctx, id);
    return;
  }
  CallDetail detail;
  if (!parseCallDetail(id, *detail_text, &detail)) {
    cdrLogPush(ctx, id);
    return;
  }
  if (!(detail.Answered < 1 && detail.Kind == 2 && settings_.enable_noanswer_analyse)) {
    cdrLogPush(ctx, id);
    return;
  }
  // Example: "x-r1-2-0-0-1-o9" has a zero ring, one other record and OtherRecord "o9", so nothing
  // is pushed. With RingDuration 3, the call goes on to analysis.
  if (settings_.enable_skip_multi_recording && !detail.OtherRecord.empty() &&
      detail.OtherCount > 0 && detail.RingDuration == 0) {
    log::Warnf("CALL (%s): ring duration is zero and has another records, pushing skipped", id);
    return;
  }
  log::Debugf("CALL (%s): no answer, attempt to analyze the reason for not answering", id);
  // Sleep returns false when ctx ends first, and the call is then notified without analysis.
  if (!sync::Sleep(ctx, analysisWait_)) {
    cdrLogPush(ctx, id);
    return;
  }

  // A call with another record uses the outgoing suffix for both candidates.
  const std::string& suffix = detail.OtherRecord.empty() ? settings_.standard_record_suffix
                                                         : settings_.outgoing_record_suffix;
  const std::string folder = getRecordingTempDir(CallTime(id));
  std::string chosen;
  // The file named by the call id is preferred over the one named by AltName. A name containing
  // '/' yields no candidate.
  auto first = RecordingPath(folder, id, suffix);
  auto second = RecordingPath(folder, detail.AltName, suffix);
  if (first && Exists(*first)) {
    chosen = *first;
  } else if (second && Exists(*second)) {
    chosen = *second;
  } else {
    log::Debugf("CALL (%s): recording file %s not found", id,
                JoinPath({folder, detail.AltName + suffix}));
    // This notification is sent under w, not under the 10-second context.
    cdrLogPush(w, id);
    return;
  }
  log::Debugf("CALL (%s): try use recording %s analyze reason for not answering", id, chosen);

  AsrRequest job{id, env::Raw("BRANCH_CODE"), env::Raw("MYSQL_DATABASE"), chosen, false};
  // The notification follows only when the commit returns an error.
  if (cdrLogAsrCommit(ctx, job)) cdrLogPush(ctx, id);
}

Error Server::cdrLogAsrCommit(const sync::Context& c, const AsrRequest& job) {
  const std::string address =
      jobAddress(env::Get("NODE_HOST_IP", "127.0.0.1"), env::Get("ORVAN_PORT", "6087"));
  log::Debugf("CALL (%s): committing asr request", job.ID);
  const std::string url = "http://" + address + "/job";
  auto [ctx, cancel] = sync::WithTimeout(c, seconds(3));
  CancelOnExit cancel_on_exit{cancel};

  auto response = fetch::Post(ctx, url, {fetch::WithData(ToValue(job))});
  if (!response.ok()) {
    log::Warnf("CALL (%s): commit asr request to %s error: %s", job.ID, address, response.error());
    return response.error();
  }
  if (response->StatusCode == 200) {
    auto answer = decodeAsrResponse(response->Body);
    if (!answer.ok()) {
      log::Debugf("CALL (%s): unmarshal asr response error: %s", job.ID, answer.error());
      return answer.error();
    }
    if (answer->Code != 0) {
      log::Warnf("CALL (%s): commit asr request to %s error: %s", job.ID, address, answer->Reason);
      return Error(answer->Reason);
    }
    log::Debugf("CALL (%s): commit asr request to %s success", job.ID, address);
    return {};
  }
  log::Debugf("CALL (%s): commit asr request to %s response %d: %s", job.ID, address,
              response->StatusCode, response->Status);
  // Status holds the whole status text, such as "404 Not Found".
  return Error("commit asr request unexcept http status: " + response->Status);
}

// Failures are only logged. The response status is not checked, so a 500 answer still logs
// success.
void Server::cdrLogPush(const sync::Context& c, const std::string& id) {
  log::Debugf("CALL (%s): pushing hangup notify", id);
  const std::string url = "http://" + settings_.duska_address + "/publish/call_answer/" + id;
  auto response = fetch::Get(c, url);
  if (!response.ok()) {
    log::Warnf("CALL (%s): push hangup notify error: %s", id, response.error());
    return;
  }
  log::Debugf("CALL (%s): push hangup notify success", id);
}

}  // namespace morra::server
