// The base toolkit every other folder builds on:
//   error.h   Error (text + cause), Is, the standard conditions, Result<T>
//   fmt.h     Sprintf/Errorf with Go's verbs and forms, Quote, FormatDuration
//   utf8.h    UTF-8 decoding with Go's rules
// (further parts are listed here as they land)
#pragma once

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
