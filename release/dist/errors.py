"""The error the readers of the link map, the objects and Debian's records
raise."""


class LinkedPartsError(Exception):
    """The map, an archive or a copyright file says something this module
    cannot account for; the message says what."""
