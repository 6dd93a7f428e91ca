/*
 * report.h - "tarvek -v" and "tarvek -t": what the runtime library says about
 * itself and the time-zone files it uses.
 *
 * One entry serves both; the second character of word 1 tells them apart.
 * The report returns its status to the dispatcher (0, -1, or the code of a
 * failed lfvinit) and never ends the process itself.
 */
#ifndef TARVEK_REPORT_REPORT_H
#define TARVEK_REPORT_REPORT_H

int tarvekReport(int argc, char **argv);

// The time-zone section; split prints name.extension instead of the path.
int tarvekReportTimeZones(bool split);

#endif
