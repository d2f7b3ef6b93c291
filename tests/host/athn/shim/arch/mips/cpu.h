// The processor is not there on the host: a delay only counts the time it would take.
#pragma once

void delay(int microseconds);
