// The base toolkit every other folder builds on:
//   error.h   Error (text + cause), Is, the standard conditions, Result<T>
//   fmt.h     Sprintf/Errorf with Go's verbs and forms, Quote, FormatDuration
//   utf8.h    UTF-8 decoding with Go's rules
//   chan.h    Chan<T> channels (buffered or hand-over), Select over receive cases
//   context.h Context cancellation scopes with deadlines, AfterFunc
//   sync.h    Once, WaitGroup
//   timer.h   Timer, Ticker (delivering on channels), Sleep
//   bus.h     EventBus<T>: topic -> ordered handlers, publish on the caller's thread
//   list.h    List and Map: containers that tell nil from empty (JSON null from []);
//             FlatMap, a small map in one sorted vector
//   io.h      ReadFull over any reader
//   fs.h      MkdirAll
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
#include "base/io.h"
#include "base/fs.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/bus.h"
