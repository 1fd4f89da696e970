#pragma once
// Reading request bodies by their content type.

#include <string>
#include <utility>
#include <vector>

#include "pkg/httpserver/request.h"
#include "pkg/utils/error.h"

namespace quelta::httpserver {

// What a body is by its content type (parameters after ";" and case ignored).
enum class BodyKind {
  Json,         // a media type ending in "json"
  Form,         // application/x-www-form-urlencoded or multipart/form-data
  Xml,          // text/xml or application/xml
  Unsupported,  // any other, or no content type
};

// The error text of a body whose content type the reader does not take.
inline constexpr std::string_view kUnprocessableEntity = "Unprocessable Entity";

// Gives the kind of the request's body by its "Content-Type" header.
BodyKind BodyKindOf(const Request& request);

// Gives the media type of a content type: the part before ";", trimmed, lower case.
std::string MediaType(std::string_view content_type);

// Gives the text fields of a form body in order: URL-encoded pairs, or the
// parts of a multipart/form-data body that carry no file name. Fails with
// "Unprocessable Entity" for a body of another kind, and with a text naming
// the fault for a multipart body without boundary or with malformed parts.
Result<std::vector<std::pair<std::string, std::string>>> ReadFormFields(const Request& request);

}  // namespace quelta::httpserver
