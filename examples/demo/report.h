// The demo's self-contained HTML report: a summary table and SVG plots over time, with no
// outside scripts, styles or fonts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace demo {

// One plotted quantity: its name and (time s, value) points.
struct Series {
    std::string name;
    std::vector<std::pair<double, double>> points;
};

struct Plot {
    std::string title;
    std::string unit;
    std::vector<Series> series;
};

struct Report {
    std::string title;
    std::vector<std::pair<std::string, std::string>> summary;
    std::vector<Plot> plots;
};

// An SVG line chart of one plot (also used on its own by tests).
std::string RenderSvg(const Plot& plot, int width = 760, int height = 240);
std::string RenderHtml(const Report& report);
bool WriteHtmlReport(const std::string& path, const Report& report, std::string* why);

}  // namespace demo
