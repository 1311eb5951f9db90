#pragma once

// UTF-8 and the UTF-16 that the Windows API speaks.
#include <string>
#include <string_view>

namespace tolvek {

std::string toUtf8(std::wstring_view text);
std::wstring toWide(std::string_view text);

}  // namespace tolvek
