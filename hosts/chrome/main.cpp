// Chrome: the other web browser, whose MainController is the application's delegate.
#include "bm/application.h"
#include "chrome/classes.h"
#include "host.h"

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp, [] { bm::hosts::chrome::registerClasses(); });
  bm::platform::runApplication("MainController");
}
