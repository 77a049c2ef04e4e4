from arrion.sut.sut import (SystemUnderTest, ParamVal, ActsParser,
                            ActsParseError, ArrionParser)
from arrion.sut import checkers
from arrion.sut import test_suite
