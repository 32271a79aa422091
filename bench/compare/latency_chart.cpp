#include "compare/latency_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace wendlo::bench {
namespace {

constexpr double kPanelWidth = 330;
constexpr double kPanelHeight = 190;
constexpr double kMarginLeft = 46;
constexpr double kMarginTop = 34;
constexpr double kGapX = 40;
constexpr double kGapY = 56;
constexpr double kHeaderHeight = 30;
constexpr double kFewestMs = 1;
constexpr double kMostMs = 1000;
// The highest share drawn: -log10(1 - share) grows without bound towards 1.
constexpr double kTopShare = 0.998;
constexpr const char* kWendloColour = "#1f6fb4";
constexpr const char* kPeerColour = "#e07b22";

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

double xOf(double ms) {
  const double clamped = std::clamp(ms, kFewestMs, kMostMs);
  return kPanelWidth * std::log10(clamped / kFewestMs) / std::log10(kMostMs / kFewestMs);
}

double yOf(double share) {
  const double top = -std::log10(1 - kTopShare);
  return kPanelHeight * (1 - -std::log10(1 - std::min(share, kTopShare)) / top);
}

// The step curve of ascending samples, leaving out points that land on the same pixel.
std::string curve(const std::vector<double>& millis, double ox, double oy, const char* colour) {
  if (millis.empty()) return {};
  std::string path;
  std::string last;
  auto to = [&](double x, double y) {
    const std::string point = number(ox + x) + "," + number(oy + y);
    if (point == last) return;
    path += (path.empty() ? "M" : " L") + point;
    last = point;
  };
  const double n = static_cast<double>(millis.size());
  double share = 0;
  for (size_t i = 0; i < millis.size(); ++i) {
    to(xOf(millis[i]), yOf(share));
    share = static_cast<double>(i + 1) / n;
    to(xOf(millis[i]), yOf(share));
  }
  return "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.6\"/>\n";
}

std::string text(double x, double y, const std::string& body, const char* extra = "") {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"" + extra + ">" + body + "</text>\n";
}

std::string panel(const RunResult* wendlo, const RunResult* peer, const std::string& title, double ox, double oy) {
  std::string out = text(ox, oy - 10, title, " font-weight=\"bold\"");
  out += "<rect x=\"" + number(ox) + "\" y=\"" + number(oy) + "\" width=\"" + number(kPanelWidth) + "\" height=\"" +
         number(kPanelHeight) + "\" fill=\"none\" stroke=\"#999\"/>\n";
  for (double ms : {1.0, 10.0, 100.0, 1000.0}) {
    const double x = ox + xOf(ms);
    out += "<line x1=\"" + number(x) + "\" y1=\"" + number(oy) + "\" x2=\"" + number(x) + "\" y2=\"" +
           number(oy + kPanelHeight) + "\" stroke=\"#ddd\"/>\n";
    out += text(x, oy + kPanelHeight + 14, std::to_string(static_cast<int>(ms)) + " ms", " text-anchor=\"middle\"");
  }
  for (auto [share, label] : {std::pair{0.5, "50%"}, {0.9, "90%"}, {0.99, "99%"}}) {
    const double y = oy + yOf(share);
    out += "<line x1=\"" + number(ox) + "\" y1=\"" + number(y) + "\" x2=\"" + number(ox + kPanelWidth) + "\" y2=\"" +
           number(y) + "\" stroke=\"#ddd\"/>\n";
    out += text(ox - 6, y + 4, label, " text-anchor=\"end\"");
  }
  if (wendlo != nullptr && wendlo->latency) out += curve(wendlo->latency->millis, ox, oy, kWendloColour);
  if (peer != nullptr && peer->latency) out += curve(peer->latency->millis, ox, oy, kPeerColour);
  return out;
}

const RunResult* find(const std::vector<RunResult>& results, const std::string& link, const std::string& scene,
                      const std::string& system) {
  for (const RunResult& r : results) {
    if (r.link == link && r.scene == scene && r.system == system && r.error.empty() && r.latency &&
        !r.latency->millis.empty()) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

std::string latencyChartSvg(const std::vector<RunResult>& results) {
  std::vector<std::string> links;
  std::vector<std::string> scenes;
  for (const RunResult& r : results) {
    if (!r.error.empty() || !r.latency || r.latency->millis.empty()) continue;
    if (std::find(links.begin(), links.end(), r.link) == links.end()) links.push_back(r.link);
    if (std::find(scenes.begin(), scenes.end(), r.scene) == scenes.end()) scenes.push_back(r.scene);
  }
  if (scenes.empty()) return {};
  const double width = kMarginLeft + static_cast<double>(links.size()) * (kPanelWidth + kGapX);
  const double height = kHeaderHeight + kMarginTop + static_cast<double>(scenes.size()) * (kPanelHeight + kGapY);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += text(kMarginLeft, 16, "Share of samples at or below a latency (time axis logarithmic)");
  out += "<rect x=\"" + number(width - 190) + "\" y=\"8\" width=\"14\" height=\"3\" fill=\"" + kWendloColour + "\"/>\n";
  out += text(width - 170, 14, "Wendlo");
  out += "<rect x=\"" + number(width - 110) + "\" y=\"8\" width=\"14\" height=\"3\" fill=\"" + kPeerColour + "\"/>\n";
  out += text(width - 90, 14, "peer");
  for (size_t row = 0; row < scenes.size(); ++row) {
    for (size_t column = 0; column < links.size(); ++column) {
      const std::string& link = links[column];
      const double ox = kMarginLeft + static_cast<double>(column) * (kPanelWidth + kGapX);
      const double oy = kHeaderHeight + kMarginTop + static_cast<double>(row) * (kPanelHeight + kGapY);
      const std::string title = scenes[row] + (link == "fast" ? ", loopback" : ", slow link");
      out += panel(find(results, link, scenes[row], "Wendlo"), find(results, link, scenes[row], "peer"), title, ox, oy);
    }
  }
  return out + "</svg>\n";
}

}  // namespace wendlo::bench
