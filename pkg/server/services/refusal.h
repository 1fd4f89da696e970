#pragma once
// What a service gives back when it does not do what it was asked: the status and
// the words of the answer, from the text table of its resource. The services own
// the rules of the admin API's resources (checks, writes, cache drops, sync
// requests, events); the handlers read the request, call one service and answer
// what it gives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::server {

// How a refusal's words are put in the answer.
enum class RefusalForm : std::uint8_t {
  kError,       // {"error": words}
  kJsonString,  // the words as one JSON string
  kText,        // the words as plain text
  kStatusOnly,  // no body
};

// A refusal: the HTTP status and the words the API answers it with. A database
// error behind it was logged where it became the refusal; the database's own text
// is never in the words.
struct Refusal {
  int Status = 500;
  std::string Text;
  RefusalForm Form = RefusalForm::kError;
  // The item a refusing validation issue names ("node n1", "level l1", "none"),
  // answered in the header "Quelta-Issue-Target"; empty for other refusals.
  std::string IssueTarget;
};

// A service's result: the value, or the refusal.
template <class T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> Refuse(int status, std::string_view text, RefusalForm form = RefusalForm::kError) {
  return std::unexpected(Refusal{status, std::string(text), form});
}

// The words every route answers an unreachable database with (status 503).
inline constexpr std::string_view kDatabaseUnavailable = "database unavailable";

// Which words of a failed query follow a refusal's prefix.
enum class ErrorWords : std::uint8_t {
  kNone,     // none: the prefix is all the words
  kFailure,  // QueryFailure's: "record not found" or "query failed"
  // The error's own for a rule of ours (no database code) and a missing row,
  // QueryFailure's for any other.
  kOwnOrFailure,
};

// How a route answers a query that failed.
struct QueryRefusal {
  int Status;                   // the status of any failure but an unreachable database
  std::string_view Prefix;      // the words before the error's
  ErrorWords Words = ErrorWords::kOwnOrFailure;
  bool Unavailable503 = true;   // an unreachable database answers 503 "database unavailable"
};

// The one translation of a failed query into a refusal, as `how` says. The
// database's error (not a missing row) is logged under `what`.
std::unexpected<Refusal> RefuseQuery(const QueryRefusal& how, std::string_view what, const Error& err);

// A failed query answered `status` with `words` alone, whatever failed (an
// unreachable database too); the error is logged under `what`.
std::unexpected<Refusal> RefuseWith(int status, std::string_view words, std::string_view what, const Error& err);

// A failed query answered `status` with `prefix` and QueryFailure's words,
// whatever failed (an unreachable database too).
std::unexpected<Refusal> RefuseWithFailure(int status, std::string_view prefix, std::string_view what,
                                           const Error& err);

// A failed read of the record a path names: 503 when the database could not be
// reached (whether the row exists is unknown), 404 "Not found" otherwise.
std::unexpected<Refusal> RefuseRead(std::string_view what, const Error& err);

// The words of a failed query in an answer: "record not found" for a missing row,
// "query failed" for any other database error, which is logged under `what`.
std::string QueryFailure(std::string_view what, const Error& err);

}  // namespace quelta::server
