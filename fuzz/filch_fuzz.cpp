// The disk buffer reading whatever two buffer files hold at start-up: every
// byte comes back, oldest file first, a line at a time (lines over the limit
// are skipped with an error; NUL bytes a file starts with are lines already
// delivered and are skipped), and a line written afterwards is read last, on
// a line of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "logtail/filch/filch.h"

namespace {

std::string g_dir;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

const std::string& Prefix() {
  static const std::string prefix = [] {
    char tmpl[] = "/tmp/fuzz-filch-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::atexit(RemoveDir);
    return g_dir + "/larkmesh-gui";
  }();
  return prefix;
}

void Put(const std::string& path, std::string_view data, time_t mtime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace

// Input: one byte of flags (bit 0: the second file is the older), two bytes of
// split point, then the bytes of the first file followed by those of the
// second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool secondOlder = data[0] & 1;
  size_t split = (size_t(data[1]) << 8 | data[2]);
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  if (split > rest.size()) split = rest.size();
  std::string_view one = rest.substr(0, split), two = rest.substr(split);
  Put(Prefix() + ".log1.txt", one, secondOlder ? 200 : 100);
  Put(Prefix() + ".log2.txt", two, secondOlder ? 100 : 200);

  // Both hold lines: the older is read first, in a pass of its own (the one
  // starting with NUL bytes, else the one with the earlier time), then the
  // newer, whose half line at its end is ended with an LF at the start. NUL
  // bytes at the start of a read pass are lines already delivered, zeroed: the
  // pass skips them.
  auto pass = [](std::string_view file) {
    return file.substr(std::min(file.find_first_not_of('\0'), file.size()));
  };
  std::string want;
  if (!one.empty() && !two.empty()) {
    bool firstOlder = !secondOlder;
    if ((one[0] == '\0') != (two[0] == '\0')) firstOlder = one[0] == '\0';
    std::string_view older = firstOlder ? one : two;
    std::string newer(firstOlder ? two : one);
    if (newer.back() != '\n') newer.push_back('\n');
    want.append(pass(older)).append(pass(newer));
  } else {
    want.append(pass(one)).append(pass(two));
  }

  auto made = lm::logtail::filch::Filch::New(Prefix());
  if (!made.ok()) std::abort();
  lm::logtail::filch::Filch& f = **made;
  if (f.Recovered() != static_cast<int64_t>(size - 3)) std::abort();
  const std::string marker = "a line written after the start\n";
  if (f.Write(marker, nullptr)) std::abort();

  std::string got, line;
  bool skipped = false;
  for (size_t calls = 0;; ++calls) {
    if (calls > want.size() + 4) std::abort();  // reading must come to an end
    if (f.TryReadLine(line)) {
      skipped = true;
      continue;
    }
    if (line.empty()) break;
    if (line.size() > lm::logtail::filch::kMaxLineSize) std::abort();
    got += line;
  }
  if (got.size() < marker.size() || got.substr(got.size() - marker.size()) != marker) std::abort();
  got.resize(got.size() - marker.size());
  // The older file's last fragment may lack its LF: the next pass starts a
  // line of its own, and the marker went to the other file or after the
  // newer file's lines, ended at the start.
  if (!skipped && got != want) std::abort();
  if (skipped && got.size() >= want.size()) std::abort();
  if (f.Close()) std::abort();
  return 0;
}
