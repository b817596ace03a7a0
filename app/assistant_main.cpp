// tolvane-assistant: the desktop application (menu-bar icon, settings window, the agent).
#include "shell/app_main.hpp"

int main(int argc, char** argv) { tolvane::shell::app_main(argc, argv); }
