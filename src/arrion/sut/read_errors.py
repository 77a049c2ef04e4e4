"""What the model readers raise for text they cannot read."""


class ActsParseError(Exception):
    pass


class UnknownSectionError(KeyError):
    """A section tag that no section handler reads.  Its key is the tag
    name; its text also says where the tag stands."""

    def __init__(self, tag, message):
        super().__init__(tag)
        self.message = message

    def __str__(self):
        return self.message
