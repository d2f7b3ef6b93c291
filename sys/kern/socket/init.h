// The socket layer's steps in the start-up, in their order.
#pragma once

void soinit();
void mbinit();
void soinit1(); // starts its thread
void domaininit(bool attach);
