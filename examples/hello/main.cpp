/*
 * Answers one request with a greeting, using "world" when the name cannot be read or is empty.
 */
#include "app/app.hpp"

int main(int argc, char** argv) {
  nubo::App app(argc, argv, {.name = "nubo-hello", .summary = "nubo-hello: answers /hello"});
  app.Handle("/hello", [](nubo::Context& c) -> boost::asio::awaitable<void> {
    std::string name;
    if (c.Bind(name) || name.empty()) name = "world";
    co_await c.Write("hello, " + name);
  });
  return app.Run();
}
