// larkmesh-logd: the development log server (see logd.h and the README).
#include "cmd/larkmesh-logd/logd.h"
#include "version/version.h"

LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-logd");

int main(int argc, char** argv) {
  return lm::cmd::larkmesh_logd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
