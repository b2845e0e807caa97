/*
 * Builds an HTML page as one string and writes it to disk. WriteHtmlReport calls RenderHtml, which
 * lays out the summary table and calls RenderSvg for each plot. RenderSvg first scans the points
 * for the axis ranges, then draws grid, labels, frame and lines with the same two mapping
 * functions. Text from the caller goes through Escape before it enters the markup.
 */
#include "demo/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace demo {

namespace {

// Series take these in order; a seventh starts again at the first.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"};

// Goes over the input once, so the & of an inserted entity is not escaped again. Other bytes pass
// unchanged, which keeps UTF-8 text intact.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Formats axis labels. %.2g alone would write 120 as 1.2e+02, so whole values and those from 100
// up are printed without decimals; 0.25 stays 0.25.
std::string Num(double v) {
    char buf[32];
    if (std::fabs(v) >= 100 || v == std::floor(v)) {
        std::snprintf(buf, sizeof(buf), "%.0f", v);
    } else {
        std::snprintf(buf, sizeof(buf), "%.2g", v);
    }
    return buf;
}

// A round step that splits `range` into about five parts.
double NiceStep(double range) {
    // Keeps log10 below from getting zero or a negative number.
    if (range <= 0) return 1;
    const double raw = range / 5;
    // The power of ten at or below raw. For a range of 230, raw is 46 and mag is 10; 10 and 20 are
    // too small, so the step is 50.
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * mag) return m * mag;
    }
    // Reached when raw is above 5 * mag: a range of 37 gives raw 7.4 and a step of 10.
    return 10 * mag;
}

}  // namespace

std::string RenderSvg(const Plot& plot, int width, int height) {
    const double left = 60, right = 12, top = 28, bottom = 34;
    // These ranges stand when there is no finite point, so an empty plot still gets axes.
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    bool any = false;
    for (const Series& s : plot.series) {
        for (const auto& p : s.points) {
            if (!std::isfinite(p.first) || !std::isfinite(p.second)) continue;
            if (!any) {
                // y0 is not set here and keeps its 0, so the vertical axis starts at 0, or at the
                // lowest value if that is negative. The time axis starts at the earliest point.
                x0 = x1 = p.first;
                y1 = p.second;
                any = true;
            }
            x0 = std::min(x0, p.first);
            x1 = std::max(x1, p.first);
            y1 = std::max(y1, p.second);
            y0 = std::min(y0, p.second);
        }
    }
    // A single point or a flat line would give a range of zero and a division by zero in sx and
    // sy.
    if (x1 <= x0) x1 = x0 + 1;
    if (y1 <= y0) y1 = y0 + 1;
    const double ystep = NiceStep(y1 - y0);
    // Raises the top to a multiple of the step: with values from 0 to 23 the step is 5 and the
    // axis ends at 25.
    y1 = std::ceil(y1 / ystep) * ystep;
    const double pw = width - left - right, ph = height - top - bottom;
    auto sx = [&](double x) { return left + (x - x0) / (x1 - x0) * pw; };
    // SVG y grows downwards, so the value is subtracted from the bottom edge. At height 240, ph is
    // 178: y0 lands at 206 and y1 at 28.
    auto sy = [&](double y) { return top + ph - (y - y0) / (y1 - y0) * ph; };

    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << ' ' << height << "\" font-family=\"sans-serif\" "
      << "font-size=\"11\">\n";
    o << "<text x=\"" << left << "\" y=\"16\" font-size=\"13\" font-weight=\"bold\">"
      << Escape(plot.title) << (plot.unit.empty() ? "" : " (" + Escape(plot.unit) + ")")
      << "</text>\n";
    // Half a step of slack keeps rounding errors in the repeated addition from losing the top
    // line.
    for (double y = y0; y <= y1 + ystep / 2; y += ystep) {
        o << "<line x1=\"" << left << "\" x2=\"" << left + pw << "\" y1=\"" << sy(y) << "\" y2=\""
          << sy(y) << "\" stroke=\"#ddd\"/>"
          << "<text x=\"" << left - 4 << "\" y=\"" << sy(y) + 4 << "\" text-anchor=\"end\">"
          << Num(y) << "</text>\n";
    }
    const double xstep = NiceStep(x1 - x0);
    // Labels sit on multiples of the step, not on x0: a start at 3 s with a step of 5 puts the
    // first label at 5.
    for (double x = std::ceil(x0 / xstep) * xstep; x <= x1 + 1e-9; x += xstep) {
        o << "<text x=\"" << sx(x) << "\" y=\"" << top + ph + 14 << "\" text-anchor=\"middle\">"
          << Num(x) << "</text>\n";
    }
    o << "<text x=\"" << left + pw / 2 << "\" y=\"" << height - 4
      << "\" text-anchor=\"middle\">time (s)</text>\n";
    o << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << pw << "\" height=\"" << ph
      << "\" fill=\"none\" stroke=\"#888\"/>\n";
    for (size_t i = 0; i < plot.series.size(); ++i) {
        const Series& s = plot.series[i];
        const char* colour = kColours[i % (sizeof(kColours) / sizeof(kColours[0]))];
        o << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << colour << "\" points=\"";
        for (const auto& p : s.points) {
            // Skipped as in the range scan; the line then joins the points on either side.
            if (!std::isfinite(p.first) || !std::isfinite(p.second)) continue;
            o << sx(p.first) << ',' << sy(p.second) << ' ';
        }
        o << "\"/>\n";
        // Legend entries have a fixed width of 150 pixels and are not wrapped.
        const double lx = left + 8 + static_cast<double>(i) * 150;
        o << "<rect x=\"" << lx << "\" y=\"" << top + 6 << "\" width=\"10\" height=\"10\" fill=\""
          << colour << "\"/><text x=\"" << lx + 14 << "\" y=\"" << top + 15 << "\">"
          << Escape(s.name) << "</text>\n";
    }
    o << "</svg>\n";
    return o.str();
}

std::string RenderHtml(const Report& r) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << Escape(r.title)
      << "</title>\n<style>body{font-family:sans-serif;margin:24px;color:#222}"
      << "table{border-collapse:collapse}td{padding:2px 12px 2px 0}"
      << "td:first-child{color:#555}figure{margin:16px 0}</style></head><body>\n";
    o << "<h1>" << Escape(r.title) << "</h1>\n<table>\n";
    for (const auto& kv : r.summary) {
        o << "<tr><td>" << Escape(kv.first) << "</td><td>" << Escape(kv.second) << "</td></tr>\n";
    }
    o << "</table>\n";
    for (const Plot& p : r.plots) o << "<figure>\n" << RenderSvg(p) << "</figure>\n";
    o << "</body></html>\n";
    return o.str();
}

bool WriteHtmlReport(const std::string& path, const Report& report, std::string* why) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    out << RenderHtml(report);
    // Closing flushes the buffer, so a late write error such as a full disk shows in the check
    // below instead of being lost in the destructor.
    out.close();
    if (!out) {
        *why = "cannot finish " + path;
        return false;
    }
    return true;
}

}  // namespace demo
