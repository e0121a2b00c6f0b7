// MobileSafari: the web browser, its application object its own delegate.
#include "bm/application.h"
#include "host.h"
#include "safari/classes.h"

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp, [] { bm::hosts::safari::registerClasses(); });
  bm::platform::runApplication(nullptr, "Application");
}
