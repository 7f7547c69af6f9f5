# Reads the report page with a real HTML parser and prints what a reader sees of it: the title,
# every case name and body text that must come through as text, and anything that would run
# or load: script elements, event handler attributes, addresses that leave the page.
import sys
import lxml.html

doc = lxml.html.parse(sys.argv[1]).getroot()
print("title", repr(doc.findtext(".//title")))
for el in doc.iter():
    if not isinstance(el.tag, str):
        continue
    if el.tag == "script":
        print("SCRIPT", el.text)
    for name, value in el.attrib.items():
        if name.startswith("on"):
            print("HANDLER", el.tag, name)
        if name in ("href", "src") and not (value.startswith("#") or value.startswith("data:image/png;base64,")):
            print("ADDRESS", el.tag, value)
for case in doc.findall(".//details[@class='case']"):
    name = case.find(".//span[@class='name']")
    print("case", case.get("id"), "open" if case.get("open") is not None else "closed",
          repr(name.text_content()))
for pre in doc.iter("pre"):
    print("pre", repr(pre.text_content()))
