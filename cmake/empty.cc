// Anchors targets whose folders hold no sources of their own yet.
