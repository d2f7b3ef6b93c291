// The boot-time editor of the configuration table. It runs on the polled console, before any device attaches.
#pragma once

void userconf_init();
void userconf_prompt();
