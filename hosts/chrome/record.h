// The text of the URL record that Chrome's tab controller takes by address.
#pragma once

namespace bm::hosts::chrome {

// The record's characters, valid while the record lives.
const char *recordText(const void *record);

} // namespace bm::hosts::chrome
