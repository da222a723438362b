// Usage: tw_report_demo <directory> [--bad-dx]
//
// Writes a synthetic 640x480 event image with ten catalogue stars into the
// directory and reports its calibration beside it (ev.astrometry.png and
// ev.astrometry.json). --bad-dx moves one residual by twice the tolerance of
// the residual check, so the report is refused. Exit status 0 when the report
// was published.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "report_demo_event.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--bad-dx") != 0)) {
        std::fprintf(stderr, "usage: %s <directory> [--bad-dx]\n", argv[0]);
        return 2;
    }
    try {
        AstrometryReportInput input = event_astro_test::MakeDemoReportEvent(argv[1]);
        if (argc == 3) input.residuals.front().dx += 2e-7;
        std::string error;
        if (!GenerateAstrometryReport(input, &error)) {
            std::printf("report failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("report written\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
