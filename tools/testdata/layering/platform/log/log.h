/*
 * Declares a text logging function and includes nothing, so includers take on no further headers.
 */
#pragma once

void log(const char* text);
