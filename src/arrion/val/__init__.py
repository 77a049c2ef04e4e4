from arrion.val.validate import (validate_test_suite, TestSuiteValidationError,
                                 TupleNotFoundError, ForbiddenTupleFoundError)
