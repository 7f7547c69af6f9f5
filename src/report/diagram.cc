/*
 * Draws the recorded events of one case as an SVG sequence diagram, built up in a single string.
 * lanesOf fixes the left-to-right order of the participants, which gives the x positions of both
 * lane boxes and arrows, while an event's index gives its y position. Lanes are written before
 * events so that the arrows paint over the lifelines.
 */
#include <algorithm>
#include <type_traits>

#include "base/format.h"
#include "report/html.h"
#include "report/view.h"

namespace morlisk::report {

namespace {

// Lane boxes are 140 wide around their centre, so these values leave 28 between boxes and put the
// first box's left edge at 24.
constexpr int kGap = 168;
constexpr int kFirst = 94;
// diagram defines one marker per entry and drawEvent refers to it by verdict, so a verdict needs
// an entry here to get its arrow head.
constexpr const char* kVerdicts[] = {"trigger", "verified", "forbidden", "unverified"};
constexpr char kArrow[] = "\xE2\x86\x92";

int centre(size_t lane) { return kFirst + kGap * static_cast<int>(lane); }

std::vector<std::string> lanesOf(const std::vector<runner::Event>& events) {
  std::vector<std::string> lanes = {"morlisk"};
  auto add = [&](const std::string& name) {
    if (std::find(lanes.begin(), lanes.end(), name) == lanes.end()) lanes.push_back(name);
  };
  // Senders and http targets take their lanes first; targets reached only by other events follow
  // on the right. If orders sends to (order-created) and then calls stock, the order is morlisk,
  // orders, stock, (order-created).
  for (const runner::Event& e : events) {
    add(e.From);
    if (e.Kind == "http") add(e.To);
  }
  for (const runner::Event& e : events) add(e.To);
  return lanes;
}

// Appends the pieces; diagrams of large runs are many, so no format strings here.
template <class... P>
void put(std::string& out, const P&... pieces) {
  auto one = [&](const auto& p) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(p)>>) {
      out += std::to_string(p);
    } else {
      out += p;
    }
  };
  (one(pieces), ...);
}

void drawLane(std::string& out, const std::string& name, int x, int height,
              const std::string* mode) {
  bool topic = !name.empty() && name[0] == '(';
  const char* cls = topic ? "lane topic" : name == "morlisk" ? "lane by" : "lane";
  put(out, "<line x1=\"", x, "\" y1=\"44\" x2=\"", x, "\" y2=\"", height - 6, "\" class=\"life\"/>");
  put(out, "<g class=\"", cls, "\"><rect x=\"", x - 70, "\" y=\"6\" width=\"140\" height=\"36\" rx=\"",
      topic ? 18 : 6, "\"/>");
  // Cut before escaping, since cutting escaped text could split an entity in the middle.
  std::string shown = EscapeText(cut(name, 20));
  if (mode != nullptr) {
    put(out, "<text x=\"", x, "\" y=\"22\" class=\"name\">", shown, "</text>");
    put(out, "<text x=\"", x, "\" y=\"35\" class=\"mode\">", EscapeText(cut(*mode, 24)), "</text>");
  } else {
    put(out, "<text x=\"", x, "\" y=\"29\" class=\"name\">", shown, "</text>");
  }
  out += "</g>";
}

// Returns finished markup, which drawEvent appends after the 34-character cut so that a long path
// can't push the status out. Status 0 is styled as an error, like 400 and above.
std::string statusOf(const runner::Event& e) {
  if (e.Kind != "http") return "";
  std::string cls = e.Status == 0 || e.Status >= 400 ? "status err" : "status";
  std::string text = std::to_string(e.Status) + (e.Stubbed ? " mock" : "");
  std::string out;
  put(out, " <tspan class=\"", cls, "\">", kArrow, " ", EscapeText(text), "</tspan>");
  return out;
}

void drawEvent(std::string& out, const std::string& id, int k, int from, int to,
               const runner::Event& e) {
  std::string words;
  if (e.Kind == "s3") {
    words = "object " + e.Path;
  } else if (e.Topic.empty()) {
    words = e.Method + " " + e.Path;
  } else {
    words = e.Stubbed ? "message (mock)" : "message";
  }
  // Verdicts come from the runner, but a result may have been read back from disk.
  std::string verdict = EscapeText(e.Verdict);
  put(out, "<a href=\"#", id, "-e", k + 1, "\"><g class=\"ev ", verdict, "\">");
  out += "<title>" + EscapeText(e.From + " " + kArrow + " " + e.To + " " + words) + "</title>";
  std::string marker = "url(#" + id + "-" + verdict + ")";
  int lx, ly;
  std::string anchor;
  // A straight arrow within one lane would have no length, so a small loop is drawn with its label
  // on the right. For k = 1 on the lane at 262, the loop starts at y 109 and the label at 304,115.
  if (from == to) {
    put(out, "<path d=\"M", from, ",", 38 * k + 71, " h36 v12 h-36\" class=\"arrow ", verdict,
        "\" marker-end=\"", marker, "\"/>");
    lx = from + 42;
    ly = 38 * k + 77;
    anchor = " text-anchor=\"start\"";
  } else {
    int y = 38 * k + 77;
    put(out, "<line x1=\"", from, "\" y1=\"", y, "\" x2=\"", to, "\" y2=\"", y, "\" class=\"arrow ",
        verdict, "\"", e.Kind == "http" ? "" : " stroke-dasharray=\"6 4\"", " marker-end=\"", marker,
        "\"/>");
    lx = (from + to) / 2;
    ly = 38 * k + 71;
  }
  put(out, "<text x=\"", lx, "\" y=\"", ly, "\" class=\"label\"", anchor, ">",
      EscapeText(cut(std::to_string(k + 1) + ". " + words, 34)), statusOf(e), "</text>");
  out += "</g></a>";
}

}  // namespace

// case_id prefixes the marker ids and the event links, so diagrams with different ids can share a
// page without clashing.
std::string diagram(const std::string& case_id, const std::vector<runner::Event>& events,
                    const std::map<std::string, std::string>& modes) {
  if (events.empty()) return "<p class=\"muted\">Nothing was recorded after the trigger.</p>";
  std::vector<std::string> lanes = lanesOf(events);
  // Two lanes and one event give 392 by 108. The last lane's centre is then at 262, which leaves
  // 130 to its right for a loop and its label.
  int width = kGap * static_cast<int>(lanes.size()) + 56;
  int height = 38 * static_cast<int>(events.size()) + 70;
  std::string out = base::Format(
      "<svg class=\"seq\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" role=\"img\" "
      "aria-label=\"sequence diagram\"><defs>",
      width, height, width, height);
  for (const char* v : kVerdicts) {
    put(out, "<marker id=\"", case_id, "-", v,
        "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" markerHeight=\"7\" "
        "orient=\"auto-start-reverse\"><path d=\"M0,0L10,5L0,10z\" class=\"head ",
        v, "\"/></marker>");
  }
  out += "</defs>";
  for (size_t i = 0; i < lanes.size(); ++i) {
    auto m = modes.find(lanes[i]);
    drawLane(out, lanes[i], centre(i), height, m == modes.end() ? nullptr : &m->second);
  }
  // lanesOf has added both ends of each event, so the search finds a lane for every name passed
  // here.
  auto lane = [&](const std::string& name) {
    return centre(std::find(lanes.begin(), lanes.end(), name) - lanes.begin());
  };
  for (size_t k = 0; k < events.size(); ++k) {
    drawEvent(out, case_id, static_cast<int>(k), lane(events[k].From), lane(events[k].To),
              events[k]);
  }
  out += "</svg>";
  return out;
}

}  // namespace morlisk::report
