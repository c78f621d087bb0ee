// An LM_LOG_TARGET that is not an http or https URL is reported on standard
// error and ignored: the uploads keep the default server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "buildcfg.h"
#include "logpolicy/logpolicy.h"
#include "testutil/scoped.h"

namespace lm::logpolicy {
namespace {

TEST(Policy, LogTargetThatIsNoURLIsReportedAndIgnored) {
  testutil::TempDir dir("policy");
  testutil::Env logs("LM_LOGS_DIR", dir.path().string());
  testutil::Env target("LM_LOG_TARGET", std::string("log-server.local:8080"));
  // Every connection goes to a proxy that is not there: nothing leaves the
  // machine while the uploader tries the default server.
  testutil::Env proxy("ALL_PROXY", std::string("socks5h://127.0.0.1:1"));

  const std::string path = dir / "stderr.txt";
  int saved = dup(STDERR_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  {
    auto p = New(buildcfg::kLogCollection);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    (void)p->Shutdown(ctx);
    cancel();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("logpolicy: LM_LOG_TARGET ignored: \"log-server.local:8080\" is not an http "
                      "or https URL\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("You have enabled a non-default log target"), std::string::npos) << text;
}

}  // namespace
}  // namespace lm::logpolicy
