/*
 * Path helpers that work on the text alone, without file access.
 */
#pragma once

#include "tstrings.h"

namespace FileUtils {

tstring baseNameOf(const tstring& path);
tstring stripTrailingSeparators(const tstring& path);
tstring joinPath(const tstring& a, const tstring& b);

} // namespace FileUtils
