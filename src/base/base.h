// The base toolkit every other folder builds on:
//   error.h   Error (text + cause), Is, the standard conditions, Result<T>
//   fmt.h     Sprintf/Errorf with Go's verbs and forms, Quote, FormatDuration
//   utf8.h    UTF-8 decoding with Go's rules
//   list.h    List and Map: containers that tell nil from empty (JSON null from [])
//   json.h    JSON writer with Go's encoding rules, record descriptions, Base64
//   json_read.h  reading and typed decoding over simdjson (include it where
//             needed: it pulls simdjson in, so base.h does not include it)
//   time.h    Time: instants with their UTC offset, RFC 3339 texts
// (further parts are listed here as they land)
#pragma once

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/list.h"
#include "base/time.h"
#include "base/utf8.h"
