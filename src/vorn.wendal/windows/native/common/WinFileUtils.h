#pragma once

#include "FileUtils.h"

namespace FileUtils {

tstring toShortPath(const tstring& path);

// The long form of an existing path, or empty.
tstring longPathOf(const tstring& path);

} // namespace FileUtils
