#include "app/server.hpp"

int main() {
  nubo::app::InitServer("8888");
  return 0;
}
