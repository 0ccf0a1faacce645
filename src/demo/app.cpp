// Start-up: initialise, title, create the main form, run until it closes.
// As main returns, the application object destroys the form and all it owns.
#include <cstdio>
#include <exception>

#include "demo1.h"
#include "toolkit/application.h"

int main() {
  toolkit::TApplication application;
  try {
    toolkit::Application->Initialize();
    toolkit::Application->SetTitle("TOrvanta DEMO");
    toolkit::Application->CreateForm(Form1Description(), Form1);
    return toolkit::Application->Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanta-demo: %s\n", e.what());
    return 1;
  }
}
