# Reads a JUnit file the way build servers do: validates it against the schema, then prints one
# line per test case with the attributes they show, the failure message and its text.
import sys
from lxml import etree

schema = etree.XMLSchema(etree.parse(sys.argv[2]))
doc = etree.parse(sys.argv[1])
schema.assertValid(doc)
root = doc.getroot()
print("suites tests=%s failures=%s" % (root.get("tests"), root.get("failures")))
for suite in root.iter("testsuite"):
    print("suite %r tests=%s failures=%s time=%s" % (suite.get("name"), suite.get("tests"),
                                                    suite.get("failures"), suite.get("time")))
    for case in suite.iter("testcase"):
        print("  case %r classname=%r file=%r time=%s" % (case.get("name"), case.get("classname"),
                                                         case.get("file"), case.get("time")))
        for failure in case.iter("failure"):
            print("    failure message=%r text=%r" % (failure.get("message"), failure.text))
