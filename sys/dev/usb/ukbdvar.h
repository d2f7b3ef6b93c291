// The USB keyboard as the console keyboard.
#pragma once

// The next USB keyboard to attach becomes the console keyboard; 0.
int ukbd_cnattach();
