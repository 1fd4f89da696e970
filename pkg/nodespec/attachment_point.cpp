/*
 * Builds port descriptions by value: the two factories fill in a preset port, and each setter
 * returns a changed copy, so a result that is not used is lost.
 */
#include "pkg/nodespec/attachment_point.h"

#include "pkg/nodespec/copy_with.h"

namespace quelta::nodespec {

// Replaces both texts, so an empty description clears the preset one.
TAttachmentPoint TAttachmentPoint::SetName(std::string name, std::string description) const {
  TAttachmentPoint copy = *this;
  copy.Name = std::move(name);
  copy.Description = std::move(description);
  return copy;
}

TAttachmentPoint TAttachmentPoint::SetMulti(bool multiple) const {
  return CopyWith(*this, &TAttachmentPoint::Multiple, multiple);
}

TAttachmentPoint TAttachmentPoint::SetInternal(bool internal) const {
  return CopyWith(*this, &TAttachmentPoint::IsInternal, internal);
}

TAttachmentPoint NewInputAttachment(std::string key) {
  // The values are matched by position and must follow the member order of TAttachmentPoint.
  return TAttachmentPoint{std::move(key), std::string(kAttachmentIn), false, "In", "default input", false};
}

TAttachmentPoint NewOutputAttachment(std::string key) {
  return TAttachmentPoint{std::move(key), std::string(kAttachmentOut), false, "Out", "default output", false};
}

}  // namespace quelta::nodespec
