#pragma once
// A port of a node type: where envelopes arrive ("in") or leave ("out").

#include <string>
#include <string_view>

#include "pkg/utils/json_record.h"

namespace quelta::nodespec {

// "in" or "out".
using AttachmentType = std::string;

inline constexpr std::string_view kAttachmentIn = "in";
inline constexpr std::string_view kAttachmentOut = "out";

// One port. A plain value; the setters work on a copy and return it:
//   NewOutputAttachment("error").SetName("Error", "failure details")
struct TAttachmentPoint {
  std::string Key;
  AttachmentType Type;
  bool Multiple = false;
  std::string Name;
  std::string Description;
  bool IsInternal = false;

  TAttachmentPoint SetName(std::string name, std::string description) const;
  TAttachmentPoint SetMulti(bool multiple) const;
  TAttachmentPoint SetInternal(bool internal) const;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("key", &TAttachmentPoint::Key),
                      utils::Field("type", &TAttachmentPoint::Type),
                      utils::Field("multiple", &TAttachmentPoint::Multiple),
                      utils::Field("name", &TAttachmentPoint::Name),
                      utils::Field("description", &TAttachmentPoint::Description),
                      utils::Field("internal", &TAttachmentPoint::IsInternal)};
  }

  bool operator==(const TAttachmentPoint&) const = default;
};

// {key, "in", not multiple, "In", "default input", not internal}.
TAttachmentPoint NewInputAttachment(std::string key);
// {key, "out", not multiple, "Out", "default output", not internal}.
TAttachmentPoint NewOutputAttachment(std::string key);

}  // namespace quelta::nodespec
