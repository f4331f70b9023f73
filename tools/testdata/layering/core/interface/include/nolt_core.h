/*
 * Declares one int-returning function; the explicit void makes it a full prototype in C too.
 */
#ifndef NOLT_CORE_H
#define NOLT_CORE_H
int nolt_core_version(void);
#endif
