// larkmesh-devd: the development daemon (see devd.h and the README).
#include "cmd/larkmesh-devd/devd.h"
#include "version/version.h"

LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-devd");

int main(int argc, char** argv) {
  return lm::cmd::larkmesh_devd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
