import { mount } from './review.mjs';

mount(document);
